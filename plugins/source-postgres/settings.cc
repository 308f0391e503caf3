/*
 * Turns the JSON connection object of a profile into a Settings value without touching the
 * network. `read` fills one Settings through small readers, and the first that fails ends the
 * reading with its message. An empty or non-string text setting counts as absent and leaves the
 * default, while a malformed port, an unusable certificate file or an unknown mode is an error.
 * The certificate file is read whole into memory, then parsed once to prove that it holds a
 * certificate.
 */
#include "plugins/source-postgres/settings.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace source_postgres::settings {
namespace {

using Json = nlohmann::ordered_json;

// A setting counts only as a non-empty JSON string.
std::optional<std::string> text(const Json& connection, const char* key) {
  // A wrong type looks the same as a missing key, so `"schema": 5` gives nullopt and no error.
  auto it = connection.find(key);
  if (it == connection.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// An optional "+" and decimal digits whose value fits `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // Only one plus is dropped; in "++5" the second one fails the digit test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing can wrap. With max 65535 and value 6553, digit 5 gives
    // (65535 - 5) / 10 = 6553 and passes, while digit 6 gives 6552 and is refused. `max` must be
    // at least 9, or the subtraction itself would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A JSON number written as a whole number (no fraction, no exponent) that is
// not negative; nlohmann keeps those as integers.
std::optional<std::uint64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser stores whole numbers without a sign as unsigned, but a Json built from a C++ int is
  // signed even when it is positive.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// `port` and `port_text` are set together, so messages name the port that is used. A missing key,
// or a value that is neither text nor number, leaves both defaults.
result::Result<void> read_port(const Json& connection, Settings& out) {
  auto it = connection.find("port");
  if (it == connection.end()) return {};
  if (it->is_string()) {
    // Not read through `text`: here an empty string is an error, not an absent setting.
    const auto& written = it->get_ref<const std::string&>();
    auto port = parse_decimal(written, 65535);
    if (!port) return result::fail("invalid `port` `{}`", written);
    out.port = static_cast<std::uint16_t>(*port);
    out.port_text = written;
  } else if (it->is_number()) {
    auto port = whole_number(*it);
    if (!port || *port > 65535) return result::fail("`port` must be a number");
    out.port = static_cast<std::uint16_t>(*port);
    out.port_text = std::to_string(*port);
  }
  return {};
}

// Never fails: "abc", -5 or 2.5 give nullopt, and connect_timeout() then answers 30. A written 0
// is kept as 0.
std::optional<std::uint64_t> read_connect_timeout(const Json& connection) {
  auto it = connection.find("connect_timeout");
  if (it == connection.end()) return std::nullopt;
  if (it->is_string()) return parse_decimal(it->get_ref<const std::string&>(), UINT64_MAX);
  if (it->is_number()) return whole_number(*it);
  return std::nullopt;
}

// Certificate bundles are kilobytes; the system's whole store is a few
// hundred. Past this a file is no certificate file.
constexpr std::size_t kMaxCertificateFile = 16u << 20;

// The whole of a regular file of at most kMaxCertificateFile bytes, or why
// not: a device, a FIFO or a directory is refused before it is read (a FIFO
// is opened without waiting for a writer), so no path can make the plugin
// read for ever.
result::Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return result::fail(std::strerror(errno));
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the file read. `info` starts
  // zeroed, so a failed fstat reports "not a regular file".
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return result::fail(S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxCertificateFile) {
    ::close(fd);
    return result::fail("larger than {} MiB", kMaxCertificateFile >> 20);
  }
  std::string contents;
  char chunk[16384];
  for (;;) {
    // The size from fstat is only a snapshot; this stops a file that grows while it is read.
    // `contents` can pass the limit by one chunk at most.
    if (contents.size() > kMaxCertificateFile) {
      ::close(fd);
      return result::fail("larger than {} MiB", kMaxCertificateFile >> 20);
    }
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return result::fail(std::strerror(error));
    }
    if (got == 0) break;
    contents.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return contents;
}

std::string tls_error_text() {
  // Takes the oldest queued error and drops the rest, which would otherwise show up in a later,
  // unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM certificate found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Needs `out.sslrootcert` to be set, as it is dereferenced at once.
result::Result<void> read_root_certificate(Settings& out) {
  const std::string& path = *out.sslrootcert;
  if (auto contents = read_file(path)) {
    out.sslrootcert_pem = std::move(*contents);
  } else {
    return result::fail("can't read sslrootcert {}: {}", path, contents.error().message);
  }
  // The BIO reads the string in place without copying, so `sslrootcert_pem` must not change while
  // it lives. The size fits an int because read_file stops near 16 MiB.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(out.sslrootcert_pem.data(), static_cast<int>(out.sslrootcert_pem.size())), BIO_free);
  // Parses the first certificate only, as a check; the object is dropped and the PEM text is what
  // stays in `out`.
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!certificate) return result::fail(tls_error_text());
  return {};
}

result::Result<SslMode> read_sslmode(const Json& connection) {
  // Absent, empty and non-string modes all become "prefer"; other spellings must match exactly,
  // case included.
  const auto mode = text(connection, "sslmode").value_or("prefer");
  if (mode == "disable") return SslMode::Disable;
  if (mode == "prefer") return SslMode::Prefer;
  if (mode == "require") return SslMode::Require;
  if (mode == "verify-ca") return SslMode::VerifyCa;
  if (mode == "verify-full") return SslMode::VerifyFull;
  return result::fail("unknown `sslmode` `{}` (disable, prefer, require, verify-ca, verify-full)", mode);
}

}  // namespace

std::string Settings::address() const {
  // Uses the port as written, so "+6543" shows as such; a socket folder gives
  // "/run/pg:5432/sales".
  return host + ":" + port_text + "/" + database.value_or("");
}

result::Result<Settings> read(const Json& connection) {
  Settings out;
  if (auto host = text(connection, "host")) out.host = *host;
  if (auto port = read_port(connection, out); !port) return tl::unexpected(port.error());
  out.user = text(connection, "user");
  out.password = text(connection, "password");
  out.database = text(connection, "database");
  // `dbname` counts only when `database` is absent, empty or not a string.
  if (!out.database) out.database = text(connection, "dbname");
  out.connect_timeout_s = read_connect_timeout(connection);
  out.role = text(connection, "role");
  out.schema = text(connection, "schema");
  out.sslrootcert = text(connection, "sslrootcert");
  if (out.sslrootcert) {
    if (auto read = read_root_certificate(out); !read) return tl::unexpected(read.error());
  }
  auto mode = read_sslmode(connection);
  if (!mode) return tl::unexpected(mode.error());
  out.sslmode = *mode;
  return out;
}

}  // namespace source_postgres::settings
