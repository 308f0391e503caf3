#include "plugins/destination-email/smtp.h"

#include <chrono>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/transport.h"

#include "qel-protocol/plugin/interfaces.h"

namespace destination_email::smtp {
namespace {

using qel_protocol::Json;
namespace plugin = qel_protocol::plugin;

constexpr std::chrono::seconds kTimeout{60};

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
  // The connect time-out and the low-speed limit, not a limit on the whole
  // exchange: a 20 MB attachment may take longer than a minute to send.
  http::apply_transport(c, http::Settings{.connect_timeout = kTimeout, .low_speed_bytes = 1, .low_speed_time = kTimeout});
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
  apply(curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(kTimeout.count())));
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
  if (code != CURLE_OK) {
    return result::fail("sending through SMTP server {} failed: {}", server, *detail ? detail : curl_easy_strerror(code));
  }
  return {};
}

}  // namespace destination_email::smtp
