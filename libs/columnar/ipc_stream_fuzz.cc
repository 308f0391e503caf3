// Feeds arbitrary bytes to the IPC stream and file readers. Whatever they
// accept must survive a round trip through the writers unchanged.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "columnar/ipc.h"

namespace {

// Aborts on a mismatch, because a crash is what the fuzzer reports. A failed write counts too: a
// batch the reader accepted has to be writable again.
void check_round_trip(const columnar::RecordBatch& batch) {
  auto payload = columnar::ipc::write_stream(batch);
  if (!payload) std::abort();
  auto back = columnar::ipc::read_stream(*payload);
  if (!back || back->batches.size() != 1 || !back->batches[0].equals(batch)) std::abort();
}

void check_file_round_trip(const columnar::RecordBatch& batch) {
  columnar::io::BufferOutputStream out;
  auto writer = columnar::ipc::FileWriter::open(out, batch.schema());
  if (!writer || !writer->write(batch) || !writer->close()) std::abort();
  auto reader = columnar::ipc::FileReader::open(out.finish());
  if (!reader || reader->num_record_batches() != 1) std::abort();
  auto back = reader->read_record_batch(0);
  if (!back) std::abort();
  // The file writer stores dictionary columns decoded, so columns are compared one by one against
  // plain values instead of using equals on the whole batch.
  for (int i = 0; i < batch.num_columns(); ++i) {
    auto want = batch.column(i);
    if (want->type_id() == columnar::TypeId::Dictionary)
      want = static_cast<const columnar::DictionaryArray&>(*want).decode();
    if (!back->column(i)->equals(*want)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto input = columnar::Buffer::copy_of(std::as_bytes(std::span(data, size)));
  if (auto stream = columnar::ipc::read_stream(input)) {
    for (const auto& batch : stream->batches) {
      check_round_trip(batch);
      // Starting at row 1 makes the writer shift bitmaps that began on a byte boundary and rebase
      // string offsets. A batch of 10 rows gives rows 1 to 5.
      check_round_trip(batch.slice(1, batch.num_rows() / 2));
      check_file_round_trip(batch.slice(batch.num_rows() / 3, batch.num_rows()));
    }
  }
  // The incremental reader has its own framing code.
  columnar::io::BufferInputStream source(input);
  if (auto reader = columnar::ipc::StreamReader::open(source)) {
    for (;;) {
      auto batch = reader->next();
      // A failed read and a normal end both stop the loop; neither counts as a finding.
      if (!batch || !*batch) break;
      check_round_trip(**batch);
    }
  }
  if (auto file = columnar::ipc::FileReader::open(input)) {
    // A batch that can't be read is passed over and the later ones are still tried.
    for (int i = 0; i < file->num_record_batches(); ++i)
      if (auto batch = file->read_record_batch(i)) check_round_trip(*batch);
  }
  return 0;
}
