/*
 * Walks through a gzip-compressed tar held in memory and returns the bytes of the first regular
 * file whose name after the last slash matches. The libarchive reader works as a cursor: each
 * header call moves to the next entry, and the data calls read the entry it stands on.
 */
#include "qel-core/manager/archive.h"

#include <memory>

#include <archive.h>
#include <archive_entry.h>

namespace qel_core::manager::archive {

result::Result<std::string> executable(std::string_view tar_gz, std::string_view file_name) {
  std::unique_ptr<::archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  if (!reader) return result::fail("can't start the archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  const auto failed = [&] {
    const char* why = archive_error_string(reader.get());
    return result::fail("{}", why != nullptr ? why : "unreadable archive");
  };
  if (archive_read_open_memory(reader.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) return failed();

  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still leaves a usable entry, so the walk goes on; worse results end it.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return failed();
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) return failed();
    std::string_view name(path);
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // A folder or link of the right name is passed over, and a later regular file can still match.
    if (name != file_name || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n < 0) return failed();
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
  }
  return result::fail("the archive doesn't contain `{}`", file_name);
}

}  // namespace qel_core::manager::archive
