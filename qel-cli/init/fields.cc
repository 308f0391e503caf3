/*
 * Turns the fields a plugin declares into questions and collects the replies. For each field
 * `offer` picks a default, the `Prompter` shows it and reads a line, and `set` stores a reply that
 * isn't empty. Answers given for the source profile are read through a pointer in `SourceContext`,
 * so they must outlive the call.
 */
#include "qel-cli/init/fields.h"

#include <fmt/format.h>

#include "utf8/utf8.h"

namespace qel_cli::init {
namespace {

/// The answer a field offers, and whether it comes from the source profile.
struct Offer {
  std::optional<std::string> text;
  bool from_source = false;
};

Offer offer(std::string_view profile, const qel_protocol::msg::ConnectionField& field,
            const std::optional<SourceContext>& source) {
  // The source's value wins over the secret reference and the declared default. If the source has
  // no answer of that name, for instance because it was left empty, the field falls through to its
  // own default.
  if (source && field.same_as_source == source->plugin) {
    for (const auto& [name, value] : *source->answers) {
      if (name == field.name) return {value, true};
    }
  }
  // Named QEL_SECRET_…, so that the value is masked wherever qel prints or
  // keeps a text that holds it.
  if (field.secret) {
    // `fmt` halves doubled braces, so four give two: `my-db` and `password` become "{{
    // env_var('QEL_SECRET_MY_DB_PASSWORD') }}".
    return {fmt::format("{{{{ env_var('QEL_SECRET_{}_{}') }}}}", env_name(profile), env_name(field.name))};
  }
  if (field.default_value) {
    const auto& value = *field.default_value;
    // A string is taken as it is because `dump` would put quotes around it; 5432 and true become
    // "5432" and "true".
    return {value.is_string() ? value.get<std::string>() : value.dump()};
  }
  return {};
}

// Overwrites in place, so a name that comes up twice keeps its first position and its last value.
void set(Answers& answers, const std::string& name, std::string value) {
  for (auto& [key, old] : answers) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  answers.emplace_back(name, std::move(value));
}

}  // namespace

std::string env_name(std::string_view text) {
  std::string name;
  for (std::size_t pos = 0; pos < text.size();) {
    // `next_char` moves `pos` forward by a whole character, so a letter of several bytes gives a
    // single "_".
    const char32_t c = utf8::next_char(text, pos);
    if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
    } else {
      name += '_';
    }
  }
  return name;
}

result::Result<Answers> connection(Prompter& prompter, std::string_view profile,
                                   const std::vector<qel_protocol::msg::ConnectionField>& fields,
                                   const std::optional<SourceContext>& source) {
  Answers answers;
  for (const auto& field : fields) {
    const auto [fallback, from_source] = offer(profile, field, source);
    prompter.say(fmt::format("  {}{}\n", field.name, field.required ? " (required)" : ""));
    if (!field.description.empty()) prompter.say(fmt::format("    {}\n", field.description));
    if (from_source) {
      prompter.say(fmt::format("    Enter keeps the value from `{}`\n", source->profile));
    }
    std::string answer;
    for (;;) {
      // An empty default is not shown in the prompt but is still passed on.
      auto read = prompter.answer(fallback && !fallback->empty() ? fmt::format("    [{}] > ", *fallback)
                                                                 : std::string("    > "),
                                  fallback, field.secret);
      if (!read) return tl::unexpected(read.error());
      answer = std::move(*read);
      if (!field.required || !answer.empty()) break;
      // An empty default at the end of input would be offered for ever.
      if (prompter.ended()) return result::fail("input ended before setup finished");
      prompter.say(fmt::format("    `{}` is required.\n", field.name));
    }
    if (!answer.empty()) set(answers, field.name, std::move(answer));
  }
  return answers;
}

}  // namespace qel_cli::init
