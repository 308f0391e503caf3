/*
 * Turns a failed HTTP answer into one line of text: the status first, then either fields picked
 * from an XML error or the start of a body that doesn't parse as XML.
 */
#include "plugins/destination-object-store/refusal.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include "http/status.h"

namespace qel_destination_object_store {

namespace {
constexpr std::size_t kBodyShown = 300;
}

std::string refusal(const http::Response& response) {
  std::string cause = fmt::format("HTTP {} {}", response.status, http::reason_phrase(response.status));
  pugi::xml_document doc;
  if (doc.load_buffer(response.body.data(), response.body.size())) {
    // Without an Error element this is a null node whose child values are empty strings, so the
    // text stays at the status alone.
    const auto error = doc.select_node("//Error").node();
    const std::string code = error.child_value("Code");
    std::string message = error.child_value("Message");
    // Azure appends request ids and times on further lines.
    message = message.substr(0, message.find('\n'));
    if (!code.empty()) cause += ": " + code;
    if (!message.empty()) cause += ": " + message;
  } else if (!response.body.empty()) {
    cause += ": " + response.body.substr(0, kBodyShown);
  }
  return cause;
}

}  // namespace qel_destination_object_store
