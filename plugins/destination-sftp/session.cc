#include "plugins/destination-sftp/session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/core.h>

#include "codec/base64.h"
#include "plugins/destination-sftp/wire.h"
#include "qel-protocol/plugin/stop.h"
#include "qel-protocol/util.h"

namespace destination_sftp::session {
namespace {

using Clock = std::chrono::steady_clock;

// libssh offers no ML-KEM hybrid and no 6144/4096-bit fixed groups
// (group15/group17); the rest is offered in our order, and libssh adds the
// extension-negotiation and strict key-exchange markers itself.
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
// What our signatures may use; "ssh-rsa" stays last for servers that name
// no signature algorithms at all.
constexpr const char* kSignatures =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

bool is_certificate(enum ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
      return true;
    default:
      return false;
  }
}

result::Result<void> configure(ssh_session s, const settings::Settings& settings, const std::string& host_keys) {
  const bool no = false;
  const int yes = 1;
  const unsigned int port = settings.port;
  const std::uint64_t rekey_bytes = 1073741824;
  const std::uint32_t rekey_s = 3600;  // libssh takes seconds here
  const long connect_s = kConnectLimit.count();
  struct Option {
    enum ssh_options_e option;
    const void* value;
    const char* what;
  };
  const Option options[] = {
      // Before anything else: no ~/.ssh/config, which could send us to
      // another host, port or user, or through a ProxyCommand.
      {SSH_OPTIONS_PROCESS_CONFIG, &no, "config processing"},
      {SSH_OPTIONS_HOST, settings.host.c_str(), "host"},
      {SSH_OPTIONS_PORT, &port, "port"},
      {SSH_OPTIONS_USER, settings.username.c_str(), "user"},
      {SSH_OPTIONS_TIMEOUT, &connect_s, "time-out"},
      {SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange, "key exchange"},
      {SSH_OPTIONS_HOSTKEYS, host_keys.c_str(), "host-key algorithms"},
      {SSH_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers"},
      {SSH_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers"},
      {SSH_OPTIONS_HMAC_C_S, kMacs, "MACs"},
      {SSH_OPTIONS_HMAC_S_C, kMacs, "MACs"},
      {SSH_OPTIONS_COMPRESSION_C_S, kCompression, "compression"},
      {SSH_OPTIONS_COMPRESSION_S_C, kCompression, "compression"},
      {SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kSignatures, "signature algorithms"},
      {SSH_OPTIONS_REKEY_DATA, &rekey_bytes, "re-key limit"},
      {SSH_OPTIONS_REKEY_TIME, &rekey_s, "re-key time"},
      // Every SFTP write waits for its answer: with Nagle's algorithm on,
      // each one would wait for a delayed ACK as well.
      {SSH_OPTIONS_NODELAY, &yes, "no-delay"},
  };
  for (const auto& o : options)
    if (ssh_options_set(s, o.option, o.value) != SSH_OK)
      return result::fail("can't set the SSH {}: {}", o.what, ssh_get_error(s));
  return {};
}

/// Drives libssh's non-blocking connect until the key exchange is done or
/// the deadline passes; true when it ran out of time. Fails with "can't
/// connect to {}:{}: {}", or on a signal.
result::Result<bool> connect_before(ssh_session s, const std::string& host, unsigned port, Clock::time_point deadline) {
  ssh_set_blocking(s, 0);
  for (;;) {
    const int rc = ssh_connect(s);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) return result::fail("can't connect to {}:{}: {}", host, port, ssh_get_error(s));
    if (const auto signal = qel_protocol::plugin::stop::requested())
      return result::fail("{}", qel_protocol::util::interrupted_by(*signal));
    const auto now = Clock::now();
    if (now >= deadline) return true;
    const int fd = ssh_get_fd(s);
    if (fd < 0) continue;
    pollfd wait{fd, POLLIN, 0};
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) wait.events |= POLLOUT;
    // libssh doesn't say when its TCP connect is pending: look again soon.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 50)) + 1);
  }
  ssh_set_blocking(s, 1);
  return false;
}

result::Result<std::string> read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return result::fail("{}", std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return result::fail("{}", std::strerror(errno));
  return text.str();
}

}  // namespace

result::Result<Session> Session::open(const settings::Settings& settings, host_check::HostCheck& check,
                                      std::chrono::milliseconds connect_limit) {
  const auto deadline = Clock::now() + connect_limit;
  // With a pinned fingerprint, a server that presents a key of another
  // type is asked again for its other types, as OpenSSH does for the keys
  // of known hosts; the first refusal is the one reported.
  std::vector<std::string> passed_over;
  std::optional<std::string> first_refusal;
  for (;;) {
    const auto algorithms = check.host_key_algorithms(passed_over);
    if (algorithms.empty()) return result::fail(*first_refusal);
    Session session(ssh_new());
    if (!session.ssh_) return result::fail("can't start an SSH session: out of memory");
    ssh_session s = session.ssh_.get();
    if (auto configured = configure(s, settings, algorithms); !configured) return tl::unexpected(configured.error());

    auto timed_out = connect_before(s, settings.host, settings.port, deadline);
    if (first_refusal && (!timed_out || *timed_out)) return result::fail(*first_refusal);
    if (!timed_out) return tl::unexpected(timed_out.error());
    if (*timed_out) return result::fail("timed out connecting to {}:{}", settings.host, settings.port);

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK)
      return result::fail("can't connect to {}:{}: {}", settings.host, settings.port, ssh_get_error(s));
    char* base64 = nullptr;
    const bool certificate = is_certificate(ssh_key_type(key));
    const int exported = ssh_pki_export_pubkey_base64(key, &base64);
    ssh_key_free(key);
    const auto presented = exported == SSH_OK ? codec::base64::decode(base64) : std::nullopt;
    ssh_string_free_char(base64);
    if (!presented)
      return result::fail("can't connect to {}:{}: the server's host key can't be read", settings.host, settings.port);
    if (auto refusal = check.check(*presented, certificate)) {
      const auto type = wire::key_type(*presented);
      if (!check.pinned() || certificate || !type) return result::fail(*refusal);
      if (!first_refusal) first_refusal = std::move(*refusal);
      passed_over.push_back(*type);
      continue;
    }
    if (check.warning()) fmt::print(stderr, "{}\n", *check.warning());

    // Bounds each of libssh's polls; the watchdog bounds the waits.
    const long inactivity_s = std::chrono::duration_cast<std::chrono::seconds>(kInactivityLimit).count();
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &inactivity_s);
    return session;
  }
}

result::Result<void> Session::authenticate(const settings::Settings& settings) {
  ssh_session s = ssh_.get();
  int rc = SSH_AUTH_ERROR;
  if (const auto& path = settings.private_key_path) {
    auto text = read_key_file(*path);
    if (!text) return result::fail("can't load private key {}: {}", *path, text.error().message);
    ssh_key key = nullptr;
    const char* passphrase = settings.private_key_passphrase ? settings.private_key_passphrase->c_str() : nullptr;
    if (ssh_pki_import_privkey_base64(text->c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK)
      return result::fail("can't load private key {}: {}", *path,
                          passphrase ? "not a private key, or the passphrase is wrong"
                                     : "not a private key, or it is encrypted and no `private_key_passphrase` is set");
    rc = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
  } else if (const auto& password = settings.password) {
    rc = ssh_userauth_password(s, nullptr, password->c_str());
  } else {
    return result::fail("sftp needs `password` or `private_key_path`");
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
    return result::fail("{}:{} refused the credentials for `{}`", settings.host, settings.port, settings.username);
  return result::fail("{}", error_text());
}

result::Result<sftp_session> Session::start_sftp() {
  sftp_.reset(sftp_new(ssh_.get()));
  if (!sftp_) return result::fail("{}", error_text());
  if (sftp_init(sftp_.get()) != SSH_OK) return result::fail("can't start SFTP: {}", error_text());
  return sftp_.get();
}

std::string Session::error_text() const { return ssh_get_error(ssh_.get()); }

Session::~Session() {
  if (!ssh_) return;
  sftp_.reset();
  if (ssh_is_connected(ssh_.get())) ssh_disconnect(ssh_.get());
}

}  // namespace destination_sftp::session
