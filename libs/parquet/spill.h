#pragma once
// Holds the closed column chunks that wait for their turn to be written:
// chunks are contiguous in the file and written in column order, so while
// the columns are encoded in parallel most of a row group's compressed
// chunks wait for the ones before them. Up to `budget` bytes wait in
// memory; past it a chunk's bytes go to an unnamed temporary file in the
// output's folder (`unnamed_file`: gone when closed)
// and are copied into the output when its turn comes. The file's space is
// reused once every chunk in it has been copied.
//
//   auto spill = Spill::open(folder, 4 << 20);   // none: everything waits in memory
//   spill.keep(chunk);                            // a worker, once the chunk is closed
//   spill.write(chunk, sink);                     // the writing thread, in order

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "columnar/io.h"
#include "result/result.h"

namespace parquet {

/// A closed chunk's bytes as they go into the file: in memory, or at
/// `offset` in the spill file.
struct ChunkBytes {
  std::vector<std::string> pieces;  // in memory, in file order
  int64_t offset = -1;              // in the spill file; -1: in memory
  int64_t length = 0;
};

/// Thread-safe.
class Spill {
 public:
  /// `folder` empty, or no temporary file to be had there: every chunk
  /// waits in memory.
  Spill(const std::string& folder, int64_t budget);
  ~Spill();
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  /// Takes the chunk's pieces; moves them to the spill file when the chunks
  /// waiting in memory would pass the budget. Fails if the file can't be
  /// written; the chunk is lost then.
  [[nodiscard]] result::Result<void> keep(ChunkBytes& chunk);
  /// Writes the chunk's bytes to `sink` and lets go of them.
  [[nodiscard]] result::Result<void> write(ChunkBytes& chunk, columnar::io::OutputStream& sink);

 private:
  int fd_ = -1;
  int64_t budget_;
  std::mutex mutex_;
  int64_t in_memory_ = 0;  // bytes of the chunks waiting in memory
  int64_t end_ = 0;        // of the file's bytes in use
  int64_t in_file_ = 0;    // bytes of the chunks waiting in the file
  std::string buffer_;     // the writing thread's, for copies out of the file
};

}  // namespace parquet
