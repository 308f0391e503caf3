// Feeds arbitrary bytes to the IPC stream and file readers. Whatever they
// accept must survive a round trip through the writers unchanged.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "columnar/ipc.h"

namespace {

void check_round_trip(const columnar::RecordBatch& batch) {
  auto payload = columnar::ipc::write_stream(batch);
  if (!payload) std::abort();
  auto back = columnar::ipc::read_stream(*payload);
  if (!back || back->batches.size() != 1 || !back->batches[0].equals(batch)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto input = columnar::Buffer::copy_of(std::as_bytes(std::span(data, size)));
  if (auto stream = columnar::ipc::read_stream(input)) {
    for (const auto& batch : stream->batches) {
      check_round_trip(batch);
      check_round_trip(batch.slice(1, batch.num_rows() / 2));
    }
  }
  if (auto file = columnar::ipc::FileReader::open(input)) {
    for (int i = 0; i < file->num_record_batches(); ++i)
      if (auto batch = file->read_record_batch(i)) check_round_trip(*batch);
  }
  return 0;
}
