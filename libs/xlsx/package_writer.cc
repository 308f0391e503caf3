/*
 * Collects the parts of a zip package and writes them out together at the end. Parts given whole
 * wait in memory; a streamed one goes from the text buffer through the deflaters into a temporary
 * file, with one such part open at a time. Its head is known last but read first, so it is
 * deflated apart and the sums of the two are joined. On saving, libzip pulls a streamed part
 * through a callback that presents head and file as one run of bytes.
 */
#include "xlsx/package_writer.h"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "xlsx/internal/archive.h"
#include "unnamed_file/unnamed_file.h"

namespace xlsx {
namespace {

using detail::zip_message;

// Sheets are large and repetitive XML: a middle level keeps files near the
// size other writers make at a fraction of the default level's time.
constexpr int kLevel = 6;

tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error{std::move(text)}); }

}  // namespace

// `fd` tells the two kinds apart: below 0 the part is `content`, otherwise it is streamed. Parts
// are held by pointer, so `streaming_` and the state given to libzip stay valid while the list
// grows.
struct PackageWriter::Part {
  std::string name;
  std::string content;  // a whole part
  // A streamed part: its deflated head, then `body` bytes of its temporary
  // file; `sums` cover both.
  int fd = -1;
  std::string head;
  std::uint64_t body = 0;
  DeflateSums sums;
  // Where libzip's reads are.
  std::uint64_t read_at = 0;
  zip_error_t error{};

  ~Part() {
    if (fd >= 0) ::close(fd);
  }
};

PackageWriter::PackageWriter(std::filesystem::path path) : path_(std::move(path)) {}
PackageWriter::~PackageWriter() = default;

void PackageWriter::add_part(std::string name, std::string content) {
  auto part = std::make_unique<Part>();
  part->name = std::move(name);
  part->content = std::move(content);
  parts_.push_back(std::move(part));
}

Expected<void> PackageWriter::begin_part(std::string name) {
  if (streaming_) return fail(fmt::format("the part {} hasn't ended", streaming_->name));
  auto dir = path_.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = unnamed_file::open(dir.string(), path_.filename().string());
  if (fd < 0) return fail(fmt::format("can't make a temporary file in {}: {}", dir.string(), std::strerror(errno)));
  auto part = std::make_unique<Part>();
  part->name = std::move(name);
  part->fd = fd;
  streaming_ = part.get();
  parts_.push_back(std::move(part));
  // One deflater serves all streamed parts, one after another. Its callback looks up `streaming_`
  // on each call, so the bytes go to the file of the part that is open at that moment.
  if (!deflate_) {
    deflate_ = std::make_unique<ParallelDeflate>(kLevel, [this](std::string_view bytes) -> Expected<void> {
      while (!bytes.empty()) {
        // A write may take fewer bytes than asked, so the loop goes on with the rest. `body`
        // counts what was really written, and reading back relies on it.
        const ssize_t n = ::write(streaming_->fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("can't write beside {}: {}", path_.string(), std::strerror(errno)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        streaming_->body += static_cast<std::uint64_t>(n);
      }
      return {};
    });
  }
  return {};
}

Expected<void> PackageWriter::hand_on() {
  std::string piece;
  // Room for a piece and a quarter, 512 + 128 = 640 KiB: text that runs somewhat past the
  // threshold before it is handed on doesn't make the buffer grow.
  piece.reserve(kPieceBytes + kPieceBytes / 4);
  std::swap(piece, text_);
  return deflate_->add(std::move(piece));
}

Expected<void> PackageWriter::end_part(std::string_view head) {
  if (!streaming_) return fail("no part is being streamed");
  // The last text is usually short of a piece, so `written` has left it here.
  if (!text_.empty()) {
    if (auto handed = hand_on(); !handed) return handed;
  }
  // The deflaters may still write through `streaming_` here, so it is cleared only at the end.
  // After a failure it stays set, and `save` then refuses the package.
  auto body = deflate_->finish();
  if (!body) return tl::unexpected(body.error());
  streaming_->head = deflate_piece(head, "", false, kLevel);
  // Joining two checksums takes the length of the second text. With a head of 50 bytes deflated to
  // 45 and a body of 1000000 deflated to 200000, the size is 1000050 and the compressed size
  // 200045. `head` is the plain text here, `streaming_->head` the deflated bytes.
  streaming_->sums.crc = crc32_joined(crc32_of(head), body->crc, body->size);
  streaming_->sums.size = head.size() + body->size;
  streaming_->sums.compressed = streaming_->head.size() + body->compressed;
  streaming_ = nullptr;
  return {};
}

namespace {

// libzip's source of a streamed part: its deflated bytes, with the sums a
// stored-as-is entry needs, so that libzip copies them without inflating.
zip_int64_t streamed_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& part = *static_cast<PackageWriter::Part*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: part.read_at = 0; return 0;
    case ZIP_SOURCE_READ: {
      auto* out = static_cast<char*>(data);
      zip_uint64_t given = 0;
      // A read stops at the end of the head even when more was asked for. With a head of 45 bytes
      // and a length of 8192, the first read gives 45 and the next starts at offset 0 of the file.
      if (part.read_at < part.head.size()) {
        given = std::min<zip_uint64_t>(length, part.head.size() - part.read_at);
        std::memcpy(out, part.head.data() + part.read_at, given);
        part.read_at += given;
        return static_cast<zip_int64_t>(given);
      }
      const std::uint64_t at = part.read_at - part.head.size();
      const std::uint64_t wanted = std::min<std::uint64_t>(length, part.body - at);
      if (wanted == 0) return 0;
      ssize_t n;
      // Reads at a given offset, as the descriptor's own position is still at the end of what was
      // written.
      do n = ::pread(part.fd, out, wanted, static_cast<off_t>(at));
      while (n < 0 && errno == EINTR);
      // No bytes although `body` promises more means that the file is too short; returning 0 would
      // pass for a normal end.
      if (n <= 0) {
        zip_error_set(&part.error, ZIP_ER_READ, n < 0 ? errno : EIO);
        return -1;
      }
      part.read_at += static_cast<std::uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = part.sums.size;
      st->comp_size = part.sums.compressed;
      st->comp_method = ZIP_CM_DEFLATE;
      st->encryption_method = ZIP_EM_NONE;
      st->crc = part.sums.crc;
      st->mtime = std::time(nullptr);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&part.error, data, length);
    case ZIP_SOURCE_FREE: return 0;  // the part is the writer's
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: zip_error_set(&part.error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

}  // namespace

Expected<void> PackageWriter::save() {
  if (streaming_) return fail(fmt::format("the part {} hasn't ended", streaming_->name));
  // libzip writes a temporary file beside the path and renames it over the
  // path only once it is whole; until then the path is as it was.
  int code = 0;
  zip_t* out = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!out) return fail(zip_message(code));
  // The message is taken first, because zip_discard frees the archive it is read from.
  auto abandon = [&] {
    std::string text = zip_message(out);
    zip_discard(out);
    return fail(std::move(text));
  };
  for (auto& part : parts_) {
    // Neither source copies its bytes or owns them: they are read in zip_close, so the parts must
    // live until then.
    zip_source_t* source = part->fd < 0 ? zip_source_buffer(out, part->content.data(), part->content.size(), 0)
                                        : zip_source_function(out, streamed_source, part.get());
    if (!source) return abandon();
    const zip_int64_t index = zip_file_add(out, part->name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over a source only when adding it succeeds; until then it has to be
      // freed here.
      zip_source_free(source);
      return abandon();
    }
    // Only whole parts are deflated by libzip; a streamed one already is, as its source states.
    if (part->fd < 0 && zip_set_file_compression(out, index, ZIP_CM_DEFLATE, kLevel) < 0) return abandon();
  }
  // The reading, deflating and writing happen here, so a full disk shows up at this point. A
  // failed close leaves the archive open, and `abandon` still has to discard it.
  if (zip_close(out) < 0) return abandon();
  return {};
}

}  // namespace xlsx
