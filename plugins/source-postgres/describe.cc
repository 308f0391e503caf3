/*
 * Turns what libpq reports into short failure texts, for commands and for connection attempts. A
 * failed command is described from the fields of its result when they include a severity, and from
 * the client's free text otherwise. A failed connection leaves only text, so that path cuts it
 * into attempts, recognises a server report by its severity word and sorts the rest by how the
 * first line begins. The functions keep no state between calls.
 */
#include "plugins/source-postgres/describe.h"

#include <vector>

namespace source_postgres::describe {
namespace {

// Shared by failure and short_text, so both name the same kind when there is no server report.
constexpr std::string_view kCommunication = "error communicating with the server";

// The result is a view into `text`, so it lives no longer than the bytes behind it. Text made only
// of blanks gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

// The client writes a server report as "FATAL:  message" with two blanks,
// and its detail and hint on lines of their own.
std::string server_report_from_text(std::string_view severity, std::string_view rest) {
  // `rest` starts just after the severity's colon. For "FATAL" and "  no such role\nHINT:  Create
  // it." the result is "FATAL: no such role; hint: Create it."
  std::string out(severity);
  out += ": ";
  std::string_view detail, hint;
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    // The case without a newline needs its own branch: npos + 1 wraps to 0, so substr would return
    // the same text again and the loop would never end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Detail and hint are held until the loop ends, so they come out in a fixed order whatever
    // order their lines had. Other lines after the first are dropped.
    if (first) {
      out += line;
      first = false;
    } else if (line.starts_with("DETAIL:")) {
      detail = trim(line.substr(7));
    } else if (line.starts_with("HINT:")) {
      hint = trim(line.substr(5));
    }
  }
  if (!detail.empty()) out.append(" (").append(detail).append(")");
  if (!hint.empty()) out.append("; hint: ").append(hint);
  return out;
}

// One attempt's failure, its "connection to server ... failed: " prefix
// already removed.
std::string attempt_failure(std::string_view text) {
  for (std::string_view severity : {"FATAL", "ERROR", "PANIC"}) {
    // The colon is required so that a message merely beginning with such a word, like "ERRORS",
    // isn't taken for a server report.
    if (text.starts_with(severity) && text.substr(severity.size()).starts_with(":")) {
      return server_report_from_text(severity, text.substr(severity.size() + 1));
    }
  }
  const auto end = text.find('\n');
  const std::string_view first_line = trim(text.substr(0, end));
  std::string kind = "error connecting to server";
  // Only the start of the line is compared, and the TLS list is tried first. A line matching
  // neither list keeps the general kind.
  if (starts_with_any(first_line, {"SSL", "server certificate", "certificate", "could not get server's host name",
                                   "root certificate", "could not read root certificate",
                                   "server does not support SSL"}))
    kind = "error performing TLS handshake";
  else if (starts_with_any(first_line, {"fe_sendauth", "SCRAM", "password", "authentication"}))
    kind = "authentication error";
  return kind + ": " + std::string(first_line);
}

}  // namespace

std::string failure(const PGresult* res, const PGconn* conn) {
  if (res) {
    // The severity field decides the form: with it the text is built from the result's fields,
    // without it control falls through to the client's own message.
    if (const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY)) {
      std::string out = severity;
      out += ": ";
      if (const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) out += message;
      if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) out.append(" (").append(detail).append(")");
      if (const char* hint = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT)) out.append("; hint: ").append(hint);
      // Where in the statement the server found the fault, so the host can
      // point at the line of the .sql file rather than the statement's first.
      if (const char* position = PQresultErrorField(res, PG_DIAG_STATEMENT_POSITION))
        out.append(" (at character ").append(position).append(" of the statement)");
      return out;
    }
  }
  std::string_view message = res ? PQresultErrorMessage(res) : "";
  // The connection's message stands in for a null result and for a result whose own message is
  // blank. If that is blank too, the bare kind is returned.
  if (trim(message).empty() && conn) message = PQerrorMessage(conn);
  message = trim(message);
  const auto end = message.find('\n');
  std::string out(kCommunication);
  if (!message.empty()) out.append(": ").append(trim(message.substr(0, end)));
  return out;
}

std::string short_text(const PGresult* res, const PGconn*) {
  if (res && PQresultErrorField(res, PG_DIAG_SEVERITY)) return "db error";
  return std::string(kCommunication);
}

std::string connection(std::string_view client_message) {
  // One line per address the client tried (and a second try without TLS
  // under `prefer`); repeats say nothing new.
  std::vector<std::string> attempts;
  std::string_view rest = client_message;
  constexpr std::string_view kAttempt = "connection to server ";
  while (!rest.empty()) {
    // The search starts at 1 so the prefix that opens the current piece isn't found again. A hit
    // counts only right after a newline, since the same words may occur inside a message.
    std::size_t next = rest.find(kAttempt, 1);
    while (next != std::string_view::npos && rest[next - 1] != '\n') next = rest.find(kAttempt, next + 1);
    std::string_view one = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    if (one.starts_with(kAttempt)) {
      const auto failed = one.find(" failed: ");
      // 9 is the length of " failed: ", so the piece now begins with the reason. A piece without
      // that marker is kept whole.
      if (failed != std::string_view::npos) one = one.substr(failed + 9);
    }
    one = trim(one);
    if (one.empty()) continue;
    std::string text = attempt_failure(one);
    bool seen = false;
    // The finished texts are compared, so two addresses that failed for the same reason give one
    // entry although their prefixes differed.
    for (const auto& a : attempts) seen = seen || a == text;
    if (!seen) attempts.push_back(std::move(text));
  }
  if (attempts.empty()) return "error connecting to server";
  std::string out = attempts.front();
  for (std::size_t i = 1; i < attempts.size(); ++i) out += "; " + attempts[i];
  return out;
}

}  // namespace source_postgres::describe
