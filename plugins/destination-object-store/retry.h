#pragma once
// Tries an idempotent request again when the failure may pass: a 5xx
// answer (S3's 503 SlowDown, Azure's 503 ServerBusy), 429, or no answer at
// all (a refused or reset connection, a time-out). Other answers, 4xx
// refusals among them, come back at once. Between tries it waits a jittered
// backoff (0.5 s, 1 s, 2 s, each between half and all of it), or what a
// `Retry-After` header asks for; a request that asks for more than 30 s is
// not tried again. A stop (SIGTERM) ends the waiting at once.
//
//   auto response = send_with_retries(
//       [&] { return signed_request(); },                       // built anew for each try
//       [&](const http::Request& r) { return client.send(r); },
//       [&](const http::Response& r) { return refusal(r); });
//   // every try failed: "HTTP 503 Service Unavailable: SlowDown: ... (after 4 tries)"

#include <chrono>
#include <functional>
#include <string>

#include "http/client.h"
#include "result/result.h"

namespace qel_destination_object_store {

struct RetryRules {
  int max_tries = 4;
  std::chrono::milliseconds first_backoff{500};
  std::chrono::seconds max_retry_after{30};
};

/// Whether another try of a request that got `response` may succeed.
bool transient(const http::Response& response);

/// After `tries_made` failed tries (the last one answered `answer`, or
/// nothing): waits as the rules say and returns true, or returns false at
/// once when no try should follow (tries used up, a stop, a Retry-After
/// over the limit).
bool wait_to_retry(const RetryRules& rules, int tries_made, const http::Response* answer);

/// `cause`, followed by " (after {tries} tries)" when there was more than one.
std::string tries_text(const std::string& cause, int tries);

/// The first answer that isn't transient. When every try failed, an error:
/// the last transport error, or `describe` of the last answer, followed by
/// " (after {n} tries)" (no suffix after a single try). A request that
/// `make` can't build, or that the HTTP layer refuses before sending, is
/// not tried again.
[[nodiscard]] result::Result<http::Response> send_with_retries(
    const std::function<result::Result<http::Request>()>& make,
    const std::function<result::Result<http::Response>(const http::Request&)>& send,
    const std::function<std::string(const http::Response&)>& describe, const RetryRules& rules = {});

}  // namespace qel_destination_object_store
