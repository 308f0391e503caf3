#include "plugins/source-postgres/connection.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "plugins/source-postgres/describe.h"

extern char** environ;

namespace source_postgres::connection {
namespace {

using settings::SslMode;

// A path that can never exist (nothing lives below /dev/null): handed to the
// client where it would otherwise look for a file of its own, such as the
// ~/.postgresql/root.crt that makes `require` verify the server.
constexpr const char* kNoFile = "/dev/null/none";

// The client reads PGHOST, PGPASSWORD, PGOPTIONS, PGSSLMODE and the like for
// every setting the profile leaves out; a profile must mean the same
// wherever it runs.
void forget_client_environment() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("PG")) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

std::string read_whole(const char* path) {
  std::string contents;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return contents;
  char chunk[16384];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) contents.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return contents;
}

const char* system_roots_path() {
  const char* from_env = std::getenv(X509_get_default_cert_file_env());
  return from_env && *from_env ? from_env : X509_get_default_cert_file();
}

// The client takes a single root file, so the system's roots and the extra
// one go together into a file that lives in memory only, named through
// /proc for the client to open: nothing is left in a temporary folder
// however the plugin ends, SIGTERM or SIGKILL in the middle of a connect
// included.
class RootBundle {
 public:
  RootBundle() = default;
  RootBundle(const RootBundle&) = delete;
  RootBundle& operator=(const RootBundle&) = delete;
  ~RootBundle() {
    if (fd_ >= 0) ::close(fd_);
  }

  result::Result<void> write(const std::string& extra_pem) {
    fd_ = ::memfd_create("qel-pg-roots", MFD_CLOEXEC);
    if (fd_ < 0) return result::fail("can't write the trusted roots: {}", std::strerror(errno));
    path_ = fmt::format("/proc/self/fd/{}", fd_);
    std::string contents = read_whole(system_roots_path());
    contents += "\n";
    contents += extra_pem;
    std::size_t written = 0;
    while (written < contents.size()) {
      const ssize_t n = ::write(fd_, contents.data() + written, contents.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return result::fail("can't write the trusted roots: {}", std::strerror(errno));
      written += static_cast<std::size_t>(n);
    }
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

const char* sslmode_word(SslMode mode) {
  switch (mode) {
    case SslMode::Disable: return "disable";
    case SslMode::Prefer: return "prefer";
    case SslMode::Require: return "require";
    case SslMode::VerifyCa: return "verify-ca";
    case SslMode::VerifyFull: return "verify-full";
  }
  return "prefer";
}

}  // namespace

result::Result<Connection> connect(const settings::Settings& s) {
  auto fail = [&](const std::string& why) { return result::fail("can't connect to Postgres at {}: {}", s.address(), why); };
  if (!s.user) return fail("invalid configuration: user missing");
  // The client reads C strings: a NUL would quietly shorten a setting.
  auto has_nul = [](const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; };
  for (const auto& [key, text] : {std::pair{"host", std::optional(s.host)}, std::pair{"user", s.user},
                                  std::pair{"password", s.password}, std::pair{"database", s.database}})
    if (has_nul(text)) return fail(fmt::format("invalid configuration: `{}` contains a NUL character", key));
  forget_client_environment();

  RootBundle bundle;
  std::string root_file = kNoFile;
  if (s.sslmode == SslMode::VerifyCa || s.sslmode == SslMode::VerifyFull) {
    if (s.sslrootcert) {
      if (auto written = bundle.write(s.sslrootcert_pem); !written) return fail(written.error().message);
      root_file = bundle.path();
    } else {
      root_file = system_roots_path();
    }
  }

  const std::string port = std::to_string(s.port);
  const std::string timeout = std::to_string(std::min<std::uint64_t>(s.connect_timeout(), INT_MAX));
  std::vector<const char*> keys, values;
  auto set = [&](const char* key, const std::string& value) {
    keys.push_back(key);
    values.push_back(value.c_str());
  };
  set("host", s.host);
  set("port", port);
  set("user", *s.user);
  if (s.password) set("password", *s.password);
  if (s.database) set("dbname", *s.database);
  set("connect_timeout", timeout);
  const std::string mode = sslmode_word(s.sslmode), no_file = kNoFile;
  set("sslmode", mode);
  set("sslrootcert", root_file);
  set("passfile", no_file);
  const std::string app = "qel", encoding = "UTF8", gss = "disable";
  set("application_name", app);
  set("client_encoding", encoding);
  set("gssencmode", gss);
  keys.push_back(nullptr);
  values.push_back(nullptr);

  Connection conn(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) return fail("error connecting to server: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) return fail(describe::connection(PQerrorMessage(conn.get())));
  return conn;
}

result::Result<void> client_encoding_is_utf8(PGconn* conn) {
  // The server reports every change of the setting (ParameterStatus), so
  // reading it costs no round trip.
  const char* reported = PQparameterStatus(conn, "client_encoding");
  const std::string_view encoding = reported ? reported : "";
  if (encoding == "UTF8") return {};
  return result::fail(
      "the session's `client_encoding` is now {}, but QEL reads text only as UTF-8; leave `client_encoding` "
      "alone in the query (the server converts text to UTF-8 itself)",
      encoding.empty() ? "unknown" : encoding);
}

}  // namespace source_postgres::connection
