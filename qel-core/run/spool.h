#pragma once
// Spool files: one statement's result set as an Arrow IPC file
// (`.spool/<n>.arrow`), written as the source's frames arrive. A frame holds
// one Arrow IPC stream; its record batch messages are copied into the file
// byte for byte, and only the file's footer (the schema and where each batch
// sits) is made here. Nothing is decoded or encoded again, so the work per
// row is a copy and memory stays at one frame.
//
//   SpoolWriter spool(path);
//   plugin.execute_frames(sql, limit, [&](auto& schema, auto& payload) { return spool.append(schema, payload); });
//   if (auto done = spool.finish(result_schema); !done) ...
//
// Results with dictionary columns can't be copied through (a file can't
// replace a dictionary from batch to batch): their batches are decoded and
// written with the dictionaries resolved, as the columnar file writer does.
//
// Single-threaded.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "columnar/buffer.h"
#include "columnar/io.h"
#include "columnar/ipc.h"
#include "columnar/type.h"
#include "result/result.h"

namespace qel_core::run {

class SpoolWriter {
 public:
  /// Nothing is created until the first frame (or `finish`).
  explicit SpoolWriter(std::filesystem::path path);

  /// Adds the batches of one frame's stream; the first frame creates the file
  /// (mode 0666 before the umask, truncating an old one).
  [[nodiscard]] result::Result<void> append(const columnar::SchemaPtr& schema, const columnar::Buffer& payload);
  /// Ends the file. When no frame came, creates it with `schema` and no batch.
  [[nodiscard]] result::Result<void> finish(const columnar::SchemaPtr& schema);
  /// Whether a file was created.
  bool created() const { return out_ || decoded_; }

 private:
  struct Block {
    std::int64_t offset;
    std::int32_t metadata_length;
    std::int64_t body_length;
  };

  result::Result<void> copy_frame(const columnar::Buffer& payload, bool first);
  result::Result<void> write_footer();

  std::filesystem::path path_;
  std::unique_ptr<columnar::io::FileOutputStream> out_;       // the copying path
  std::optional<columnar::ipc::FileWriter> decoded_;          // the dictionary path
  std::vector<std::uint8_t> schema_metadata_;                 // the schema message's flatbuffer
  std::uint32_t schema_table_ = 0;                            // where its Schema table sits
  std::vector<Block> blocks_;
};

}  // namespace qel_core::run
