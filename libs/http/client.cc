/*
 * Sends one HTTP request at a time over a libcurl handle that the client keeps between calls. send
 * checks the request, resets the handle, sets its options anew and runs the transfer. Meanwhile
 * libcurl calls read_body, write_header and write_body, which reach locals of send through their
 * user pointers. write_body notes in Reply why it ended a transfer, and send reads those flags
 * afterwards to tell a shortened error answer, which is a response, from a failure.
 */
#include "http/client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <curl/curl.h>

#include "http/transport.h"
#include "http/url.h"

namespace http {

namespace {

// Sizes are compared first, so std::equal can't read past the end of `b`. The casts are needed
// because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // libcurl hands over header lines with their line ending, so the end loses CR and LF as well as
  // blanks.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

/// The request body as libcurl reads it, rewindable for a retry on a
/// connection the server had closed.
struct Upload {
  std::string_view data;
  // Never more than data.size(): read_body adds at most what is left and seek_body checks its
  // offset, so the subtraction in read_body can't wrap.
  std::size_t sent = 0;
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->sent);
  std::memcpy(buffer, upload->data.data() + upload->sent, n);
  upload->sent += n;
  // 0 once everything is sent, which libcurl takes as the end of the body.
  return n;
}

int seek_body(void* user, curl_off_t offset, int origin) {
  auto* upload = static_cast<Upload*>(user);
  // An offset equal to the size is accepted and leaves nothing to read.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > upload->data.size())
    return CURL_SEEKFUNC_CANTSEEK;
  upload->sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

/// Where a reply body goes: into `response->body`, up to its cap.
struct Reply {
  CURL* curl;
  Response* response;
  std::size_t cap;
  bool cut = false;   // an error answer's body, kept in part
  bool over = false;  // a reply below 400 that passed the cap
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::string& body = reply->response->body;
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(reply->curl, CURLINFO_RESPONSE_CODE, &status);
  // The status is known here because the headers come before the body. With the default cap of 1
  // MiB an error answer keeps 65536 bytes; with a cap of 10 it keeps 10.
  const std::size_t cap = status >= 400 ? std::min(reply->cap, kErrorBodyBytes) : reply->cap;
  // The body never grows past the cap, so the subtraction can't wrap. A reply of exactly the cap
  // still fits: 10 bytes into an empty body with a cap of 10 pass, an 11th doesn't.
  if (n <= cap - body.size()) {
    body.append(data, n);
    return n;
  }
  // Returning less than given ends the transfer: nothing more is read.
  if (status >= 400) {
    body.append(data, cap - body.size());
    reply->cut = true;
  } else {
    reply->over = true;
  }
  return 0;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  const std::string_view line(data, size * count);
  // A new status line starts a new response (after "100 Continue" or an
  // interim answer): only the final one's headers count.
  if (line.starts_with("HTTP/")) {
    response->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Split at the first colon only, so a value such as a URL keeps its own colons.
    response->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  // Any other count would make libcurl end the transfer.
  return size * count;
}

bool sends_body(std::string_view method) { return method == "PUT" || method == "POST" || method == "PATCH"; }

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Defined here so that the header needs no libcurl include. The destructor and the moves of Client
// are defaulted below this point because unique_ptr must see the whole type to delete it.
struct Client::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// Starts no libcurl handle yet; the first send creates it.
Client::Client(Settings settings) : handle_(std::make_unique<Handle>()), settings_(settings) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

result::Result<void> check_request(const Request& request) {
  const auto origin = origin_of(request.url);
  if (!origin) return result::fail("not a valid URL");
  if (origin->scheme != "https" && origin->scheme != "http")
    return result::fail("the `{}` scheme isn't supported; use https", origin->scheme);
  if (origin->scheme == "http" && !request.allow_http)
    return result::fail("plain http to {}:{} isn't allowed; use https", origin->host, origin->port);
  // A line break would let a value start a header of its own, and a colon in a name would move the
  // split. The message quotes the name up to its first line break and leaves the value out.
  for (const auto& h : request.headers)
    if (h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
      return result::fail("the `{}` header isn't a valid header", h.name.substr(0, h.name.find_first_of("\r\n")));
  return {};
}

result::Result<Response> Client::send(const Request& request) {
  if (auto valid = check_request(request); !valid) return tl::unexpected(valid.error());

  init_curl();
  if (handle_->curl == nullptr) handle_->curl = curl_easy_init();
  else curl_easy_reset(handle_->curl);  // keeps the open connection
  CURL* curl = handle_->curl;
  if (curl == nullptr) return result::fail("can't start the HTTP client");

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  // curl_slist_append returns the head of the same list, so the owner must let go of it first;
  // otherwise reset would free the list just extended.
  const auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  // libcurl drops a header written as "X-Empty:"; the form "X-Empty;" sends it with an empty
  // value.
  for (const auto& h : request.headers) add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // A name with nothing after the colon removes the header libcurl would add itself, so an upload
  // doesn't wait for "100 Continue".
  add("Expect:");

  Response response;
  Reply reply{curl, &response, request.max_reply_bytes};
  Upload upload{request.body};
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  apply_transport(curl, settings_);
  // Applies only without a total time-out. The default reply cap equals kLargeBodyBytes and still
  // counts as small, while a request body of exactly that size is already large.
  if (!settings_.total_timeout && request.body.size() < kLargeBodyBytes && request.max_reply_bytes <= kLargeBodyBytes)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(settings_.small_request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "qel");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (sends_body(request.method)) {
    // Upload mode means PUT to libcurl. POST and PATCH use the same reading and rewinding and only
    // replace the method name below.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seek_body);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload);
    if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  // The options point at locals; a later reset must not see them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Tested before the code: ending the transfer in write_body also yields a write error, whose
  // text wouldn't name the limit.
  if (reply.over) return result::fail("the reply is over the limit of {} bytes", request.max_reply_bytes);
  // A write error with `cut` set was caused by write_body itself on an error answer, so the status
  // and the kept prefix go back as a response.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && reply.cut)) return result::fail("{}", transfer_error(code, error));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* location = nullptr;
  if (response.status >= 300 && response.status < 400 &&
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
    response.redirect_url = location;
  return response;
}

}  // namespace http
