/*
 * Uploads one local file over FTP and reports where it went. deliver() reads the settings, logs
 * in, walks to the target directory and hands the open file to store::store() with the bare file
 * name, because the session already stands in that directory. When the session has stalled and
 * left a partial file, log_in() and walk() run a second time to delete it over a new connection.
 * Failures travel as result values, and a failed upload's message says what became of the remote
 * file.
 */
#include "plugins/destination-ftp/ftp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "plugins/destination-ftp/control.h"
#include "plugins/destination-ftp/settings.h"
#include "plugins/destination-ftp/store.h"
#include "plugins/destination-ftp/tls.h"
#include "qel-protocol/plugin/idle_limit.h"
#include "qel-protocol/plugin/stop.h"

namespace destination_ftp {
namespace {

using qel_protocol::msg::ConnectionField;
namespace plugin = qel_protocol::plugin;

/// How long cleaning up after a stalled server may wait on a new
/// connection: the stall already took its limit.
constexpr std::chrono::seconds kCleanupLimit{10};

struct CloseFd {
  int fd;
  ~CloseFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Secured {
  control::Control control;
  tls::Config config;  // for the data connections too
};

/// Explicit FTPS: TLS 1.2 first; when that fails, a new connection with
/// TLS 1.3. The first attempt's error is the one reported.
result::Result<Secured> secure(control::Control control, const settings::Settings& s) {
  auto config12 = tls::tls_config(s.accept_invalid_certs, false);
  if (!config12) return tl::unexpected(config12.error());
  auto first = control.start_tls(*config12, s.host);
  if (first) return Secured{std::move(control), *config12};

  // A connection whose handshake failed can't carry another one, so TLS 1.3 starts over from the
  // greeting, with the same idle limit.
  auto again = control::Control::connect(s.host, s.port, control.stream().idle_limit());
  if (!again) return tl::unexpected(again.error());
  auto config13 = tls::tls_config(s.accept_invalid_certs, true);
  if (!config13) return tl::unexpected(config13.error());
  if (again->start_tls(*config13, s.host)) return Secured{std::move(*again), *config13};
  return result::fail("{}:{} didn't accept explicit FTPS (AUTH TLS): {}", s.host, s.port, first.error().message);
}

// Takes a command's result directly, so a lost connection and an unexpected code both come out as
// an error; for the code, the text is the server's own line.
result::Result<void> expect(result::Result<control::Reply> reply, int code) {
  if (!reply) return tl::unexpected(reply.error());
  if (reply->code != code) return result::fail("{}", reply->text);
  return {};
}

/// CWD into each piece of `directory`, making the missing ones.
result::Result<void> walk(control::Control& control, const std::string& remote_path, const std::string& directory) {
  // The slash is looked for in the whole path: for "/r.csv" `directory` is empty, yet the file
  // belongs in the root and not in the login directory.
  if (remote_path.starts_with('/'))
    if (auto root = expect(control.command("CWD /"), 250); !root) return root;
  std::size_t start = 0;
  // For "a//b" the pieces are "a", "" and "b", and the empty one is skipped; `start` is then 5,
  // past the size of 4, and the loop ends. An empty directory sends nothing here.
  while (start <= directory.size()) {
    const std::size_t slash = std::min(directory.find('/', start), directory.size());
    const std::string piece = directory.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty()) continue;
    auto entered = control.command("CWD " + piece);
    if (!entered) return tl::unexpected(entered.error());
    if (entered->code == 250) continue;
    // MKD doesn't enter the directory it makes, hence the second CWD below.
    auto made = control.command("MKD " + piece);
    if (!made) return tl::unexpected(made.error());
    if (made->code != 257) return result::fail("can't create directory `{}`: {}", piece, made->text);
    if (auto again = expect(control.command("CWD " + piece), 250); !again) return again;
  }
  return {};
}

struct Session {
  control::Control control;
  store::Mode mode;
};

/// Connects, switches to TLS when asked, logs in and sets binary mode;
/// with `warn`, prints the warnings the profile calls for.
result::Result<Session> log_in(const settings::Settings& s, std::chrono::milliseconds limit, bool warn) {
  auto control = control::Control::connect(s.host, s.port, limit);
  if (!control) return tl::unexpected(control.error());
  store::Mode mode{s.passive, std::nullopt, s.host};
  if (s.tls == "explicit") {
    if (s.accept_invalid_certs && warn)
      fmt::print(stderr, "warning: not checking the certificate chain of {}:{} (`tls_accept_invalid_certs`)\n",
                 s.host, s.port);
    // secure() may return a different connection from the one it was given, so `control` is
    // replaced before the login goes out.
    auto secured = secure(std::move(*control), s);
    if (!secured) return tl::unexpected(secured.error());
    control = std::move(secured->control);
    mode.tls = secured->config;
  } else if (s.tls != "none") {
    return result::fail("unknown `tls` `{}` (none or explicit)", s.tls);
  } else if (!s.password.empty() && warn) {
    fmt::print(stderr, "warning: the password for `{}` goes to {}:{} unencrypted (`tls: none`)\n", s.username,
               s.host, s.port);
  }

  const auto refused = [&](const std::string& why) {
    return result::fail("{}:{} refused the credentials for `{}`: {}", s.host, s.port, s.username, why);
  };
  auto user = control->command("USER " + s.username);
  if (!user) return refused(user.error().message);
  // 331 and 332 ask for more before the login counts; with 230 the user name was enough and no
  // PASS is sent.
  if (user->code == 331 || user->code == 332) {
    auto pass = control->command("PASS " + s.password);
    if (!pass) return refused(pass.error().message);
    if (pass->code != 230 && pass->code != 202) return refused(pass->text);
  } else if (user->code != 230) {
    return refused(user->text);
  }
  // In the default ASCII type line ends may be translated, which would change the file.
  if (auto binary = expect(control->command("TYPE I"), 200); !binary) return tl::unexpected(binary.error());
  return Session{std::move(*control), std::move(mode)};
}

}  // namespace

qel_protocol::plugin::PluginMeta meta() { return {"ftp", "0.0.1-alpha-6", {}}; }

std::vector<ConnectionField> Ftp::connection_fields() {
  std::vector<ConnectionField> fields{
      ConnectionField("host", "FTP server"),      ConnectionField("port", "port"),
      ConnectionField("username", "user name"),   ConnectionField("password", "password"),
      ConnectionField("tls", "none or explicit (FTPS)"),
  };
  // The indexes follow the order of the list above: a field inserted there shifts these flags and
  // defaults.
  fields[0].required = true;
  fields[1].default_value = settings::kDefaultPort;
  fields[2].required = true;
  fields[3].secret = true;
  fields[4].default_value = "none";
  return fields;
}

result::Result<std::string> Ftp::deliver(const std::string& local_path, const std::optional<std::string>& remote_path,
                                         const qel_protocol::Json& connection) {
  if (!remote_path) return result::fail("ftp needs `output.destination.path`");
  auto s = settings::read(connection);
  if (!s) return tl::unexpected(s.error());

  // From here a signal stops the delivery at its next step, so that it can
  // remove what it stored.
  plugin::stop::Watch watch;
  const auto limit = plugin::idle_limit(stream::kIdleLimit);
  auto session = log_in(*s, limit, true);
  if (!session) return tl::unexpected(session.error());
  // "in/daily/r.csv" splits into "in/daily" and "r.csv"; without a slash the whole path is the
  // name.
  const auto last_slash = remote_path->rfind('/');
  const std::string directory = last_slash == std::string::npos ? "" : remote_path->substr(0, last_slash);
  const std::string name = last_slash == std::string::npos ? *remote_path : remote_path->substr(last_slash + 1);
  if (auto walked = walk(session->control, *remote_path, directory); !walked) return tl::unexpected(walked.error());

  const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result::fail("can't read {}: {}", local_path, std::strerror(errno));
  CloseFd closer{fd};
  if (auto stored = store::store(session->control, name, fd, local_path, session->mode); !stored) {
    // Nothing was created, so a DELE could only hit an older file of that name.
    if (!stored.error().created)
      return result::fail("upload to {} failed: {} (the server stored nothing)", *remote_path, stored.error().text);
    bool removed = false;
    if (!stored.error().stalled) {
      // The session still stands in the target directory, so the bare name is enough.
      auto deleted = session->control.command("DELE " + name);
      removed = deleted && deleted->code == 250;
    } else if (!plugin::stop::requested()) {
      // The stalled connection can't carry the DELE; a new one may, if the
      // server answers it soon.
      auto again = log_in(*s, std::min<std::chrono::milliseconds>(limit, kCleanupLimit), false);
      // A new login starts in its own directory, so the walk is repeated before the bare name
      // means the same file.
      if (again && walk(again->control, *remote_path, directory)) {
        auto deleted = again->control.command("DELE " + name);
        removed = deleted && deleted->code == 250;
      }
    }
    return result::fail("upload to {} failed: {} ({})", *remote_path, stored.error().text,
                        removed ? "the partial remote file was removed"
                                : "the partial remote file may be left on the server");
  }
  (void)session->control.command("QUIT");

  // "/in/r.csv" is reported as "in/r.csv". A path of slashes alone gives npos, for which substr
  // would throw, hence the check below.
  const auto path = remote_path->find_first_not_of('/');
  return fmt::format("ftp://{}@{}:{}/{}", s->username, s->host, s->port,
                     path == std::string::npos ? "" : remote_path->substr(path));
}

}  // namespace destination_ftp
