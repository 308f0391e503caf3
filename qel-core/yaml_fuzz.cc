// Any text handed to the YAML layer yields a file or a diagnostic, and every
// parsed value converts to JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qel-core/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel_core::diag::Diagnostics diags;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto file = qel_core::yaml::YamlFile::parse(text, "fuzz.yml", diags);
  if (file) {
    (void)qel_core::yaml::to_json(file->value);
    (void)file->line_of("name");
  } else if (diags.items.size() != 1) {
    __builtin_trap();
  }
  return 0;
}
