/*
 * Repeats a request until it gets an answer that isn't transient or the rules forbid another try.
 * The loop in send_with_retries builds, checks and sends, then hands the outcome to wait_to_retry,
 * which both decides and sleeps. A stop is looked at before, during and after the sleep.
 */
#include "plugins/destination-object-store/retry.h"

#include <random>
#include <thread>

#include <fmt/format.h>

#include "http/status.h"
#include "plugins/destination-object-store/upload.h"

namespace qel_destination_object_store {

namespace {

using namespace std::chrono_literals;

/// Sleeps for `wait`, waking early when the program is asked to stop.
void pause(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // Sleeping in slices of at most 50 ms bounds how long a stop goes unnoticed.
  while (!stopping() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(50ms, until - std::chrono::steady_clock::now()));
}

std::chrono::milliseconds backoff(const RetryRules& rules, int tries_made) {
  thread_local std::mt19937 random{std::random_device{}()};
  // Doubles with each try, so tries_made must be at least 1: after the third try 500 ms * 4 gives
  // 2000 ms, and the wait is drawn from 1000 to 2000 ms.
  const auto full = rules.first_backoff * (1 << (tries_made - 1));
  std::uniform_int_distribution<long> half(full.count() / 2, full.count());
  return std::chrono::milliseconds(half(random));
}

}  // namespace

bool transient(const http::Response& response) { return response.status >= 500 || response.status == 429; }

bool wait_to_retry(const RetryRules& rules, int tries_made, const http::Response* answer) {
  if (tries_made >= rules.max_tries || stopping()) return false;
  std::chrono::milliseconds wait = backoff(rules, tries_made);
  if (const auto asked = answer ? answer->header("Retry-After") : std::nullopt) {
    if (const auto seconds = http::parse_retry_after(*asked)) {
      // Compared as a plain number before the conversion to milliseconds, so a huge value can't
      // overflow it.
      if (*seconds > static_cast<std::uint64_t>(rules.max_retry_after.count())) return false;
      wait = std::chrono::seconds(*seconds);
    }
  }
  pause(wait);
  return !stopping();
}

result::Result<http::Response> send_with_retries(
    const std::function<result::Result<http::Request>()>& make,
    const std::function<result::Result<http::Response>(const http::Request&)>& send,
    const std::function<std::string(const http::Response&)>& describe, const RetryRules& rules) {
  std::string last;
  int tries = 0;
  for (bool again = true; again;) {
    auto request = make();
    if (!request) return tl::unexpected(request.error());
    // Build and check errors return before the try is counted, since repeating them would not
    // help.
    if (auto valid = http::check_request(*request); !valid) return tl::unexpected(valid.error());
    ++tries;
    auto response = send(*request);
    if (response && !transient(*response)) return response;
    last = response ? describe(*response) : response.error().message;
    // A null answer stands for a transport error, which leaves the backoff as the only wait.
    again = wait_to_retry(rules, tries, response ? &*response : nullptr);
  }
  return result::fail(tries_text(last, tries));
}

std::string tries_text(const std::string& cause, int tries) {
  return tries == 1 ? cause : fmt::format("{} (after {} tries)", cause, tries);
}

}  // namespace qel_destination_object_store
