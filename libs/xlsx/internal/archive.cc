/*
 * Reads the parts of a zip container through libzip, read-only, and turns its failures into Error
 * texts. An Archive shares one open zip handle with each PartStream it hands out, so a stream can
 * outlive the Archive object that made it. Whole reads and searches both go through the same
 * bounded stream, which counts the inflated bytes; the check of entry names only lists them and
 * opens no part.
 */
#include "xlsx/internal/archive.h"

#include <zip.h>

#include <fmt/format.h>

namespace xlsx::detail {

std::string zip_message(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text belongs to `error`, so it is copied before zip_error_fini frees it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string zip_message(zip* archive) { return zip_error_strerror(zip_get_error(archive)); }

namespace {

// Parts are named exactly; some writers differ in case, so fall back to that.
zip_int64_t locate(zip_t* z, std::string_view name) {
  std::string n(name);
  zip_int64_t index = zip_name_locate(z, n.c_str(), 0);
  if (index < 0) index = zip_name_locate(z, n.c_str(), ZIP_FL_NOCASE);
  return index;
}

bool unsafe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // "C:..."
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find_first_of("/\\", start);
    // Compares whole steps between slashes: "a/../b" is caught at its second step, "a..b" is not.
    // At the last step `end` is npos and substr stops at the end of the name.
    if (name.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

Expected<std::size_t> PartStream::read(char* buffer, std::size_t size) {
  zip_int64_t n = zip_fread(file_.get(), buffer, size);
  if (n < 0)
    return tl::unexpected(Error{fmt::format("can't read the workbook part {}: {}", name_,
                                            zip_file_strerror(file_.get()))});
  // Counted after inflating, so a part of exactly `limit_` bytes passes and the read that goes
  // beyond it fails, though its bytes are already in `buffer`.
  inflated_ += static_cast<std::uint64_t>(n);
  if (inflated_ > limit_)
    return tl::unexpected(
        Error{fmt::format("the workbook part {} inflates to more than {} MiB", name_, limit_ >> 20)});
  return static_cast<std::size_t>(n);
}

Expected<Archive> Archive::open(const std::filesystem::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) return tl::unexpected(Error{"not a workbook: " + zip_message(code)});
  Archive a;
  // zip_discard closes without writing, once the last Archive or PartStream lets go.
  a.zip_ = std::shared_ptr<zip>(z, zip_discard);
  return a;
}

Expected<Archive> Archive::open_memory(std::string bytes) {
  auto held = std::make_shared<std::string>(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes; `held` owns them.
  zip_source_t* src = zip_source_buffer_create(held->data(), held->size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  if (!z) {
    std::string text = zip_error_strerror(&error);
    // The zip takes over the source only when opening succeeds, so a failed open has to free it
    // here.
    if (src) zip_source_free(src);
    zip_error_fini(&error);
    return tl::unexpected(Error{"not a workbook: " + text});
  }
  zip_error_fini(&error);
  Archive a;
  // The buffer lives as long as the archive and every part stream of it.
  a.zip_ = std::shared_ptr<zip>(z, [held](zip_t* p) { zip_discard(p); });
  return a;
}

bool Archive::has(std::string_view name) const { return locate(zip_.get(), name) >= 0; }

Expected<std::optional<std::string>> Archive::read(std::string_view name) const {
  if (!has(name)) return std::optional<std::string>();
  auto stream = this->stream(name, kMaxWholePartBytes);
  if (!stream) return tl::unexpected(stream.error());
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    auto n = stream->read(buffer, sizeof buffer);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return std::optional<std::string>(std::move(out));
}

Expected<PartStream> Archive::stream(std::string_view name, std::uint64_t limit) const {
  zip_int64_t index = locate(zip_.get(), name);
  if (index < 0)
    return tl::unexpected(Error{fmt::format("the workbook has no part {}", name)});
  zip_file_t* f = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
  if (!f)
    return tl::unexpected(Error{fmt::format("can't open the workbook part {}: {}", name,
                                            zip_strerror(zip_.get()))});
  PartStream s;
  s.archive_ = zip_;
  // Declared after `archive_`, `file_` is destroyed first, so the part is closed while its zip is
  // still open.
  s.file_ = std::unique_ptr<zip_file, int (*)(zip_file*)>(f, zip_fclose);
  s.name_ = std::string(name);
  s.limit_ = limit;
  return s;
}

Expected<bool> Archive::contains(std::string_view name, std::initializer_list<std::string_view> needles) const {
  if (!has(name)) return false;
  auto part = stream(name);
  if (!part) return tl::unexpected(part.error());
  // The tail of the previous chunk goes before the next, so that a needle
  // across the boundary is found.
  constexpr std::size_t kKeep = 64;
  std::string window;
  char buffer[1 << 16];
  for (;;) {
    auto n = part->read(buffer, sizeof buffer);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return false;
    window.append(buffer, *n);
    for (std::string_view needle : needles) {
      if (window.find(needle) != std::string::npos) return true;
    }
    // A needle split by the boundary has at least one byte in the next chunk, so one of 20 bytes
    // needs no more than 19 from before; the 64 kept cover that.
    if (window.size() > kKeep) window.erase(0, window.size() - kKeep);
  }
}

Expected<std::optional<std::string>> Archive::unsafe_entry() const {
  const zip_int64_t entries = zip_get_num_entries(zip_.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name) {
      return tl::unexpected(Error{fmt::format("can't read the workbook's entries: {}", zip_strerror(zip_.get()))});
    }
    if (unsafe_name(name)) return std::optional<std::string>(name);
  }
  return std::optional<std::string>();
}

}  // namespace xlsx::detail
