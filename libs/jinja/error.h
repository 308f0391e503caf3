#pragma once
// The one error type of the template engine. An error has a kind (whose
// text is shown when there is no detail), an optional detail, the template
// and line where it arose, and an optional cause: a host function that
// renders another template hands the inner failure on as the cause, so the
// caller can still find where it really happened.
//
//   jinja::Error e(jinja::ErrorKind::InvalidOperation, "no such table");
//   e.to_string();  // "invalid operation: no such table"

#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace jinja {

enum class ErrorKind {
  NonPrimitive,
  NonKey,
  InvalidOperation,
  SyntaxError,
  TemplateNotFound,
  TooManyArguments,
  MissingArgument,
  UnknownFilter,
  UnknownTest,
  UnknownFunction,
  UnknownMethod,
  BadEscape,
  UndefinedError,
  BadSerialization,
  CannotDeserialize,
  BadInclude,
  EvalBlock,
  CannotUnpack,
  WriteFailure,
  UnknownBlock,
};

/// The fixed text of a kind, e.g. "undefined value".
const char* kind_text(ErrorKind kind);

class Error {
 public:
  explicit Error(ErrorKind kind, std::string detail = {})
      : d_(std::make_unique<Data>(Data{kind, std::move(detail), {}, 0, nullptr})) {}
  Error(const Error& other) : d_(std::make_unique<Data>(*other.d_)) {}
  Error(Error&&) noexcept = default;
  Error& operator=(const Error& other) {
    d_ = std::make_unique<Data>(*other.d_);
    return *this;
  }
  Error& operator=(Error&&) noexcept = default;

  ErrorKind kind() const { return d_->kind; }
  /// Empty when the error has no detail; `message()` then falls back to the kind's text.
  const std::string& detail() const { return d_->detail; }
  std::string message() const { return d_->detail.empty() ? kind_text(d_->kind) : d_->detail; }
  /// The template the error arose in; empty when not known.
  const std::string& name() const { return d_->name; }
  /// 1-based line in that template; 0 when not known.
  std::uint32_t line() const { return d_->line; }
  const std::shared_ptr<const Error>& cause() const { return d_->cause; }
  /// The last error of the cause chain (this one when there is no cause).
  const Error& innermost() const;

  /// Sets the place unless one is set already: the first place an error
  /// meets on its way out is where it arose.
  void set_place_if_unset(const std::string& name, std::uint32_t line);
  void set_place(std::string name, std::uint32_t line) {
    d_->name = std::move(name);
    d_->line = line;
  }
  Error& with_cause(Error cause);

  /// "kind: detail (in name:line)" with the parts that are known.
  std::string to_string() const;

 private:
  // Behind a pointer so that results carrying an error stay small on the happy path.
  struct Data {
    ErrorKind kind;
    std::string detail;
    std::string name;
    std::uint32_t line;
    std::shared_ptr<const Error> cause;
  };
  std::unique_ptr<Data> d_;
};

template <class T>
using Expected = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
  return tl::unexpected(Error(kind, std::move(detail)));
}

}  // namespace jinja
