/*
 * Turns errors into text and records where they arose. As an error travels outward the first place
 * it is given stays, and an outer error can hold an inner one as its cause. Printing shows an
 * error's own parts and not its causes, so a caller who wants the origin has to follow the chain.
 */
#include "jinja/error.h"

namespace jinja {

const char* kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NonPrimitive: return "not a primitive";
    case ErrorKind::NonKey: return "not a key type";
    case ErrorKind::InvalidOperation: return "invalid operation";
    case ErrorKind::SyntaxError: return "syntax error";
    case ErrorKind::TemplateNotFound: return "template not found";
    case ErrorKind::TooManyArguments: return "too many arguments";
    case ErrorKind::MissingArgument: return "missing argument";
    case ErrorKind::UnknownFilter: return "unknown filter";
    case ErrorKind::UnknownTest: return "unknown test";
    case ErrorKind::UnknownFunction: return "unknown function";
    case ErrorKind::UnknownMethod: return "unknown method";
    case ErrorKind::BadEscape: return "bad string escape";
    case ErrorKind::UndefinedError: return "undefined value";
    case ErrorKind::BadSerialization: return "could not serialize to value";
    case ErrorKind::CannotDeserialize: return "cannot deserialize";
    case ErrorKind::BadInclude: return "could not render include";
    case ErrorKind::EvalBlock: return "could not render block";
    case ErrorKind::CannotUnpack: return "cannot unpack";
    case ErrorKind::WriteFailure: return "failed to write output";
    case ErrorKind::UnknownBlock: return "unknown block";
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers can warn
  // when a new kind has no text.
  return "invalid operation";
}

// The result refers into the chain, so it must not outlive the errors that own it.
const Error& Error::innermost() const {
  const Error* e = this;
  while (e->d_->cause) e = e->d_->cause.get();
  return *e;
}

void Error::set_place_if_unset(const std::string& name, std::uint32_t line) {
  // A name or a line alone already counts as a place and blocks the update.
  if (d_->name.empty() && d_->line == 0) {
    d_->name = name;
    d_->line = line;
  }
}

Error& Error::with_cause(Error cause) {
  // Replaces any earlier cause. Copies of this error share the cause object, which is const.
  d_->cause = std::make_shared<const Error>(std::move(cause));
  return *this;
}

std::string Error::to_string() const {
  std::string out = kind_text(d_->kind);
  if (!d_->detail.empty()) out += ": " + d_->detail;
  if (!d_->name.empty() || d_->line != 0) {
    out += " (in ";
    // A line without a name prints as "(in <unknown>:3)", and a name without a line as "(in
    // q.sql)".
    out += d_->name.empty() ? std::string_view("<unknown>") : std::string_view(d_->name);
    if (d_->line != 0) {
      out += ':';
      out += std::to_string(d_->line);
    }
    out += ")";
  }
  return out;
}

}  // namespace jinja
