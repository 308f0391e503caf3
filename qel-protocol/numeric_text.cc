/*
 * Marks a schema field through one metadata entry, recognises that entry by key and value, and
 * rebuilds a schema without it.
 */
#include "qel-protocol/numeric_text.h"

#include <algorithm>
#include <string>

namespace qel_protocol::numeric_text {

columnar::KeyValueMetadata mark() { return {{std::string(kKey), "true"}}; }

bool is_marked(const columnar::Field& field) {
  return std::any_of(field.metadata().begin(), field.metadata().end(),
                     [](const auto& entry) { return entry.first == kKey && entry.second == "true"; });
}

columnar::SchemaPtr without_marks(const columnar::SchemaPtr& schema) {
  if (std::none_of(schema->fields().begin(), schema->fields().end(),
                   [](const columnar::FieldPtr& f) { return is_marked(*f); })) {
    // With nothing marked, the caller gets the same pointer back and no field is rebuilt.
    return schema;
  }
  std::vector<columnar::FieldPtr> fields;
  for (const auto& f : schema->fields()) {
    columnar::KeyValueMetadata kept;
    for (const auto& entry : f->metadata()) {
      // Other metadata entries stay, in their order.
      if (entry.first != kKey) kept.push_back(entry);
    }
    fields.push_back(columnar::field(f->name(), f->type(), f->nullable(), std::move(kept)));
  }
  return columnar::schema(std::move(fields), schema->metadata());
}

}  // namespace qel_protocol::numeric_text
