/*
 * Feeds a part's bytes to expat and passes its events to a handler, with namespace prefixes cut
 * off. The caller drives it: the handler is called only from within pump, which reads one chunk at
 * a time.
 */
#include "xlsx/internal/xml_pull.h"

#include <cstring>

#include <expat.h>
#include <fmt/format.h>

namespace xlsx::detail {

namespace {

std::string_view local(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  static_cast<XmlHandler*>(data)->start(local(name), attrs);
}
void on_end(void* data, const XML_Char* name) { static_cast<XmlHandler*>(data)->end(local(name)); }
// Expat may split one run of text over several calls, for instance where a chunk ends, so a
// handler has to join them.
void on_text(void* data, const XML_Char* s, int len) {
  static_cast<XmlHandler*>(data)->text(std::string_view(s, static_cast<std::size_t>(len)));
}

constexpr std::size_t kChunk = 1 << 16;

}  // namespace

const char* attribute(const char** attrs, std::string_view name) {
  for (; attrs && *attrs; attrs += 2)
    if (local(attrs[0]) == name) return attrs[1];
  return nullptr;
}

XmlPull::XmlPull(PartStream stream, XmlHandler& handler)
    : stream_(std::move(stream)), parser_(XML_ParserCreate(nullptr), XML_ParserFree) {
  XML_SetElementHandler(parser_.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser_.get(), on_text);
  XML_SetUserData(parser_.get(), &handler);
}

XmlPull::~XmlPull() = default;
XmlPull::XmlPull(XmlPull&&) noexcept = default;
XmlPull& XmlPull::operator=(XmlPull&&) noexcept = default;

Expected<bool> XmlPull::pump() {
  if (done_) return false;
  // The stream reads straight into expat's own buffer, which saves a copy.
  void* buffer = XML_GetBuffer(parser_.get(), kChunk);
  if (!buffer) return tl::unexpected(Error{"out of memory while reading the workbook"});
  auto n = stream_.read(static_cast<char*>(buffer), kChunk);
  if (!n) return tl::unexpected(n.error());
  // An empty read marks the end and is still passed to expat as the final chunk; only then can it
  // report a document that breaks off too early.
  done_ = *n == 0;
  if (XML_ParseBuffer(parser_.get(), static_cast<int>(*n), done_) == XML_STATUS_ERROR)
    return tl::unexpected(Error{fmt::format(
        "the workbook's XML is broken: {} at line {}", XML_ErrorString(XML_GetErrorCode(parser_.get())),
        XML_GetCurrentLineNumber(parser_.get()))});
  return !done_;
}

}  // namespace xlsx::detail
