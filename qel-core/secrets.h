#pragma once
// Secret masking: the values of `QEL_SECRET_*` environment variables never
// reach what the program prints or keeps (console lines, the log file,
// compiled SQL, run results). Every such text passes through `mask`.
//
//   qel_core::secrets::set_enabled(project.mask_secrets);   // once, after loading
//   out << qel_core::secrets::mask(std::move(line));
//
// The switch and the secret list are process-wide; every function here is
// thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace qel_core::secrets {

/// What stands in for each secret, whatever its length.
inline constexpr std::string_view kReplacement = "*****";

/// Sets the process-wide masking switch, on when the program starts.
void set_enabled(bool enabled);

/// `text` with every secret replaced by `kReplacement`. With masking off, or
/// no secret in the text, the text comes back as it went in, moved rather
/// than copied. The secret list is read from the environment at the first
/// call that finds masking on and never again, so variables set later are not
/// secrets.
[[nodiscard]] std::string mask(std::string text);

/// The secret values of an environment block (NAME=value entries, as
/// `environ`): values longer than 3 characters of variables whose names begin
/// with "QEL_SECRET_", longest first (ties in environment order), each once.
/// A value that is not valid UTF-8 is kept as bytes, each byte of a bad
/// sequence counting as one character.
[[nodiscard]] std::vector<std::string> collect(const char* const* environment);

/// `secrets` and the escaped form of each that differs from it (as a JSON
/// string holds it, without the quotes: `a\"b` for `a"b`), longest first, so
/// a secret holding a quote, a backslash or a control character is masked
/// however it was written out. What `mask` masks.
[[nodiscard]] std::vector<std::string> with_escaped_forms(std::vector<std::string> secrets);

/// `text` with each of `secrets`, in order, replaced by `kReplacement` wherever
/// it occurs, left to right without overlap; each secret works on the result
/// of the one before.
[[nodiscard]] std::string mask_with(const std::vector<std::string>& secrets, std::string text);

}  // namespace qel_core::secrets
