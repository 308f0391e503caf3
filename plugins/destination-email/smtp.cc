#include "plugins/destination-email/smtp.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/transport.h"

#include "qel-protocol/plugin/idle_limit.h"
#include "qel-protocol/plugin/interfaces.h"

namespace destination_email::smtp {
namespace {

using qel_protocol::Json;
namespace plugin = qel_protocol::plugin;

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kTimeout{60};
// Longer server replies are cut: enough for any server's reason.
constexpr std::size_t kMaxReply = 512;

result::Result<Tls> read_tls(const Json& connection) {
  const auto text = plugin::conn_str(connection, "tls").value_or("starttls");
  if (text == "starttls") return Tls::StartTls;
  if (text == "implicit") return Tls::Implicit;
  if (text == "none") return Tls::None;
  return result::fail("`tls` must be starttls, implicit or none, got `{}`", text);
}

std::uint16_t default_port(Tls tls) {
  switch (tls) {
    case Tls::None: return 25;
    case Tls::StartTls: return 587;
    case Tls::Implicit: return 465;
  }
  return 587;
}

// The raw JSON value: a whole number as written, or a decimal text with an
// optional "+" (not trimmed).
result::Result<std::uint16_t> read_port(const Json& connection, Tls tls) {
  const auto it = connection.find("port");
  if (it == connection.end() || it->is_null()) return default_port(tls);
  if (it->is_number()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 65535) return it->get<std::uint16_t>();
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0 &&
        it->get<std::int64_t>() <= 65535)
      return static_cast<std::uint16_t>(it->get<std::int64_t>());
    return result::fail("`port` must be a port number");
  }
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned value = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) {
        ok = false;
        break;
      }
    }
    if (!ok) return result::fail("`port` must be a number, got `{}`", text);
    return static_cast<std::uint16_t>(value);
  }
  return result::fail("`port` must be a number");
}

struct Upload {
  const std::string& data;
  std::size_t sent = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& upload = *static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload.data.size() - upload.sent);
  std::memcpy(buffer, upload.data.data() + upload.sent, n);
  upload.sent += n;
  return n;
}

/// What the exchange with the server showed so far, from libcurl's trace:
/// when something last moved, and the server's first refusal with the
/// envelope command it answered. Commands that carry credentials are never
/// kept.
struct Exchange {
  std::chrono::milliseconds limit{kTimeout};
  Clock::time_point last_moved = Clock::now();
  bool timed_out = false;
  std::string command;  // "RCPT TO:<bob@example.com>", "MAIL FROM:<...>", "DATA"; empty after any other
  bool quitting = false;  // QUIT went out: its answer says nothing of the failure
  /// The last 4xx or 5xx reply that no positive one followed, in the
  /// server's words (libcurl goes on past some refusals, such as an AUTH
  /// mechanism the server doesn't offer).
  std::optional<std::string> refusal;

  void replied(const std::string& reply) {
    if (quitting || reply.size() < 3) return;
    if (reply[0] != '4' && reply[0] != '5') {
      refusal.reset();
      return;
    }
    if (command.starts_with("RCPT TO:")) {
      std::string address = command.substr(8);
      if (address.starts_with('<') && address.ends_with('>')) address = address.substr(1, address.size() - 2);
      refusal = fmt::format("the server refused the recipient `{}`: {}", address, reply);
    } else {
      refusal = fmt::format("the server answered: {}", reply);
    }
  }
};

/// The last line of `text` without its line end, cut to `kMaxReply`, with
/// control characters shown as "?": a server's words go into our message.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (const auto end = text.find_last_of("\r\n"); end != std::string_view::npos) text.remove_prefix(end + 1);
  std::string out(text.substr(0, kMaxReply));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

int on_trace(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  switch (type) {
    case CURLINFO_HEADER_IN:
      exchange.replied(last_line({data, size}));
      break;
    case CURLINFO_HEADER_OUT: {
      const auto line = last_line({data, size});
      const bool envelope = line.starts_with("MAIL FROM:") || line.starts_with("RCPT TO:") || line == "DATA";
      exchange.command = envelope ? line : "";
      exchange.quitting = line == "QUIT";
      break;
    }
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
      break;
    default:
      return 0;  // libcurl's own notes: nothing moved
  }
  exchange.last_moved = Clock::now();
  return 0;
}

// Called often, also while libcurl waits: ends an exchange in which
// nothing moved for the limit, whatever step it is at.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (Clock::now() - exchange.last_moved < exchange.limit) return 0;
  exchange.timed_out = true;
  return 1;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

result::Result<std::string> url(const Smtp& smtp) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return result::fail("out of memory");
  // An IPv6 address goes in brackets; anything that isn't a host name or
  // an address is refused here rather than read as part of a URL.
  const auto host = smtp.host.find(':') != std::string::npos ? "[" + smtp.host + "]" : smtp.host;
  const auto port = std::to_string(smtp.port);
  if (curl_url_set(u.get(), CURLUPART_SCHEME, smtp.tls == Tls::Implicit ? "smtps" : "smtp", 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK) {
    return result::fail("`{}` isn't a valid host name", smtp.host);
  }
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return result::fail("`{}` isn't a valid host name", smtp.host);
  }
  std::string out(text);
  curl_free(text);
  return out;
}

// Server name checked always, chain checked unless the profile accepts
// invalid certificates, TLS 1.2 at least.
CURLcode set_tls(CURL* c, const Smtp& smtp) {
  CURLcode code = curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(smtp.tls == Tls::None ? CURLUSESSL_NONE
                                                                                                : CURLUSESSL_ALL));
  if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, smtp.accept_invalid_certs ? 0L : 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  return code;
}

}  // namespace

result::Result<Smtp> Smtp::from_connection(const Json& connection) {
  Smtp smtp;
  auto host = plugin::conn_required(connection, "host");
  if (!host) return tl::unexpected(host.error());
  smtp.host = std::move(*host);
  auto tls = read_tls(connection);
  if (!tls) return tl::unexpected(tls.error());
  smtp.tls = *tls;
  auto port = read_port(connection, smtp.tls);
  if (!port) return tl::unexpected(port.error());
  smtp.port = *port;

  auto username = plugin::conn_str(connection, "username");
  auto password = plugin::conn_str(connection, "password");
  if (username && !password) return result::fail("`username` is set but `password` isn't");
  if (password && !username) return result::fail("`password` is set but `username` isn't");
  if (username) {
    if (smtp.tls == Tls::None && !plugin::conn_bool(connection, "allow_plaintext_auth").value_or(false)) {
      return result::fail(
          "`username` is set but `tls` is none; the password would travel in clear (set `allow_plaintext_auth: "
          "true` to allow it)");
    }
    smtp.credentials = Credentials{std::move(*username), std::move(*password)};
  }
  smtp.accept_invalid_certs = plugin::conn_bool(connection, "tls_accept_invalid_certs").value_or(false);
  return smtp;
}

std::string Smtp::label() const { return fmt::format("{}:{}", host, port); }

result::Result<void> Smtp::send(const Envelope& envelope, const std::string& message) const {
  const auto server = label();
  http::init_curl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return result::fail("sending through SMTP server {} failed: can't start libcurl", server);
  CURL* c = curl.get();
  // A limit on each wait, not on the whole exchange: a 20 MB attachment
  // may take longer than a minute to send. libcurl's own limits count from
  // different moments (the connect limit runs on through the greeting and
  // EHLO, the reply limit starts after it), so a silent server met two of
  // them in turn; the trace sees every reply and every piece sent, and one
  // limit on the time since the last of them ends any wait.
  Exchange exchange;
  exchange.limit = qel_protocol::plugin::idle_limit(kTimeout);
  const auto limit_s = std::chrono::ceil<std::chrono::seconds>(exchange.limit);
  http::apply_transport(c, http::Settings{.connect_timeout = limit_s, .low_speed_bytes = 1, .low_speed_time = limit_s});
  if (tls != Tls::None) {
    if (const CURLcode code = set_tls(c, *this); code != CURLE_OK) {
      return result::fail("can't set up TLS for {}: {}", server, curl_easy_strerror(code));
    }
  }
  auto address = url(*this);
  if (!address) return result::fail("sending through SMTP server {} failed: {}", server, address.error().message);

  std::unique_ptr<curl_slist, SlistDeleter> recipients;
  for (const auto& to : envelope.to) {
    curl_slist* next = curl_slist_append(recipients.get(), ("<" + to + ">").c_str());
    if (!next) return result::fail("sending through SMTP server {} failed: out of memory", server);
    (void)recipients.release();
    recipients.reset(next);
  }
  const std::string from = "<" + envelope.from + ">";
  Upload upload{message};
  char detail[CURL_ERROR_SIZE] = "";
  CURLcode code = CURLE_OK;
  auto apply = [&](CURLcode next) {
    if (code == CURLE_OK) code = next;
  };
  apply(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail));
  apply(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps"));
  apply(curl_easy_setopt(c, CURLOPT_URL, address->c_str()));
  apply(curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(limit_s.count())));
  apply(curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_trace));
  apply(curl_easy_setopt(c, CURLOPT_DEBUGDATA, &exchange));
  apply(curl_easy_setopt(c, CURLOPT_VERBOSE, 1L));  // feeds the trace, which prints nothing
  apply(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress));
  apply(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange));
  apply(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  apply(curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str()));
  apply(curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get()));
  apply(curl_easy_setopt(c, CURLOPT_UPLOAD, 1L));
  apply(curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload));
  apply(curl_easy_setopt(c, CURLOPT_READDATA, &upload));
  apply(curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size())));
  if (credentials) {
    apply(curl_easy_setopt(c, CURLOPT_USERNAME, credentials->username.c_str()));
    apply(curl_easy_setopt(c, CURLOPT_PASSWORD, credentials->password.c_str()));
  }
  if (code == CURLE_OK) code = curl_easy_perform(c);
  if (code == CURLE_OK) return {};
  if (exchange.timed_out || code == CURLE_OPERATION_TIMEDOUT)
    return result::fail("sending through SMTP server {} failed: the server didn't answer within {}", server,
                        qel_protocol::plugin::seconds_text(exchange.limit));
  if (exchange.refusal) return result::fail("sending through SMTP server {} failed: {}", server, *exchange.refusal);
  return result::fail("sending through SMTP server {} failed: {}", server, *detail ? detail : curl_easy_strerror(code));
}

}  // namespace destination_email::smtp
