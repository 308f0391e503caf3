#pragma once
// Streams one XML part through expat a chunk at a time, so a caller can
// stop after any chunk and hold only what its handler kept.

#include <memory>
#include <string_view>

#include "xlsx/cell.h"
#include "xlsx/internal/archive.h"

struct XML_ParserStruct;

namespace xlsx::detail {

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  /// Element names come without their namespace prefix; `attrs` is
  /// expat's name, value, name, value, ..., null list.
  virtual void start(std::string_view name, const char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view data) = 0;
};

/// The value of attribute `name` (prefix ignored), or none.
const char* attribute(const char** attrs, std::string_view name);

/// `handler` must stay where it is while the part is read.
class XmlPull {
 public:
  XmlPull(PartStream stream, XmlHandler& handler);
  ~XmlPull();
  XmlPull(XmlPull&&) noexcept;
  XmlPull& operator=(XmlPull&&) noexcept;

  /// Parses the next chunk; false once the part has been read whole.
  Expected<bool> pump();

 private:
  PartStream stream_;
  std::unique_ptr<XML_ParserStruct, void (*)(XML_ParserStruct*)> parser_;
  bool done_ = false;
};

}  // namespace xlsx::detail
