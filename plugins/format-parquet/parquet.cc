#include "plugins/format-parquet/parquet.h"

#include <malloc.h>

#include <filesystem>

#include <fmt/core.h>

#include "columnar/io.h"
#include "in_order/sharing.h"
#include "parquet/writer.h"
#include "qel-protocol/numeric_text.h"
#include "qel-protocol/plugin/serve.h"

namespace qel_format_parquet {
namespace {

// Streams the set's batches into the file; any failure here leaves a file
// without a footer.
result::Result<void> write_rows(qel_protocol::plugin::ResultSet& rows, const std::string& path,
                                columnar::io::FileOutputStream& file) {
  parquet::WriterOptions options;
  options.created_by = fmt::format("qel-format-parquet version {}", kVersion);
  options.workers = in_order::Sharing::for_this_machine().workers;
  // The chunks that wait for their turn go beside the file, on its disk.
  const auto folder = std::filesystem::path(path).parent_path();
  options.spill_folder = folder.empty() ? "." : folder.string();
  // The file's schema is the columns' own: a mark for other writers isn't
  // part of it.
  auto writer =
      parquet::FileWriter::open(file, qel_protocol::numeric_text::without_marks(rows.schema), std::move(options));
  if (!writer) return tl::unexpected(writer.error());
  for (;;) {
    auto batch = rows.next_batch();
    if (!batch) return tl::unexpected(batch.error());
    if (!*batch) break;
    if (auto ok = writer->write(**batch); !ok) return ok;
  }
  if (auto ok = writer->close(); !ok) return ok;
  return file.close();
}

}  // namespace

result::Result<std::vector<std::string>> Parquet::write(const qel_protocol::plugin::WriteRequest& request,
                                                        qel_protocol::plugin::ResultSets& sets) {
  if (request.result_sets.size() != 1) {
    return result::fail("parquet writes exactly one result set per file, got {}", request.result_sets.size());
  }
  auto set = sets.next_set();
  if (!set) return tl::unexpected(set.error());
  if (!*set) return result::fail("parquet writes exactly one result set per file, got 0");
  auto& rows = **set;
  // A type Parquet can't hold is refused before the file exists.
  if (auto ok = parquet::check_schema(*rows.schema); !ok) return tl::unexpected(ok.error());
  auto file = columnar::io::FileOutputStream::open(request.path);  // "can't create {}: {}"
  if (!file) return tl::unexpected(file.error());
  if (auto ok = write_rows(rows, request.path, **file); !ok) {
    return result::fail("{}; {} is left without its footer and can't be read", ok.error().message, request.path);
  }
  return std::vector<std::string>{request.path};
}

void serve() {
  // The encoding threads allocate and free a row group's pages in turn; an
  // allocator arena for each would keep each one's peak, two share them.
  ::mallopt(M_ARENA_MAX, 2);
  static Parquet plugin;
  qel_protocol::plugin::serve_format({"parquet", kVersion, {}}, plugin);
}

}  // namespace qel_format_parquet
