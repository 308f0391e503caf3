#pragma once
// Result sets arriving from the host: the sets of a write request (read by
// a format) and the rows of a load (read by a source). Each set is its A
// frames up to a `result_set_end` message.
//
//   while (true) {
//     auto set = sets.next_set();           // Result<std::optional<ResultSet>>
//     if (!set) return tl::unexpected(set.error());
//     if (!*set) break;
//     while (true) {
//       auto batch = (*set)->next_batch();  // Result<std::optional<RecordBatch>>
//       ...
//     }
//   }
//
// Single-threaded; valid only during the plugin operation they are passed to.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/batch.h"
#include "columnar/buffer.h"
#include "columnar/type.h"
#include "qel-protocol/msg.h"
#include "result/result.h"

namespace qel_protocol::plugin {

class Input;

class ResultSet {
 public:
  /// Starts a set from its first A frame's payload; fails with the Arrow
  /// library's text when it doesn't decode.
  [[nodiscard]] static result::Result<ResultSet> open(Input& input, msg::ResultSetMeta meta,
                                                      columnar::Buffer first_payload);

  /// The next batch in row order, or none once `result_set_end` was read.
  /// A batch whose schema differs from the set's, or any message other
  /// than `result_set_end`, is an error; after an error every call returns
  /// it again.
  [[nodiscard]] result::Result<std::optional<columnar::RecordBatch>> next_batch();

  msg::ResultSetMeta meta;
  columnar::SchemaPtr schema;  // of the set's first A frame

 private:
  friend class ResultSets;
  struct Cursor;
  ResultSet(msg::ResultSetMeta meta, columnar::SchemaPtr schema, std::shared_ptr<Cursor> cursor);
  /// Reads what is left of the set up to its end.
  [[nodiscard]] result::Result<void> drain();

  std::shared_ptr<Cursor> cursor_;  // shared with ResultSets, which drains a set left unfinished
};

class ResultSets {
 public:
  ResultSets(Input& input, std::vector<msg::ResultSetMeta> announced);

  /// The next announced set, or none when all were started (nothing is read
  /// then). What the caller left unread of the previous set is skipped
  /// first, so rows of two sets never mix.
  [[nodiscard]] result::Result<std::optional<ResultSet>> next_set();

  std::vector<std::string> warnings;  // become the warnings of the written reply

 private:
  Input& input_;
  std::deque<msg::ResultSetMeta> announced_;
  std::optional<ResultSet> current_;
};

}  // namespace qel_protocol::plugin
