#include "xlsx/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <system_error>

namespace xlsx {
namespace {

// Deflate's window: a piece primed with this much of the text before it
// finds the matches a single stream would.
constexpr std::size_t kWindow = 32768;

// A raw deflate stream (no zlib header), reset for every piece.
class Deflater {
 public:
  explicit Deflater(int level) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string run(std::string_view text, std::string_view dictionary, bool last) {
    // zlib fails only for want of memory or on a misuse; both are faults of
    // this process, not of the data.
    if (!ok_ || deflateReset(&z_) != Z_OK) throw std::bad_alloc();
    if (!dictionary.empty() &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK) {
      throw std::bad_alloc();
    }
    std::string out;
    // The bound covers the final block; a sync flush adds an empty stored
    // block of five bytes.
    out.resize(deflateBound(&z_, static_cast<uLong>(text.size())) + 16);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    std::size_t used = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z_.avail_out = static_cast<uInt>(out.size() - used);
      const int status = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
      used = out.size() - z_.avail_out;
      if (status == Z_STREAM_END || (!last && status == Z_OK && z_.avail_out != 0)) break;
      if (status != Z_OK && status != Z_BUF_ERROR) throw std::bad_alloc();
      out.resize(out.size() * 2);
    }
    out.resize(used);
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

struct ParallelDeflate::Piece {
  std::string text;
  std::string dictionary;
  std::string compressed;
  std::uint32_t crc = 0;
  bool done = false;  // guarded by mutex_
};

std::string deflate_piece(std::string_view text, std::string_view dictionary, bool last, int level) {
  return Deflater(level).run(text, dictionary, last);
}

std::uint32_t crc32_of(std::string_view text) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<z_size_t>(text.size())));
}

std::uint32_t crc32_joined(std::uint32_t first, std::uint32_t second, std::uint64_t second_size) {
  return static_cast<std::uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(second_size)));
}

ParallelDeflate::ParallelDeflate(int level, Sink sink) : level_(level), sink_(std::move(sink)) {
  // The calling thread writes the XML meanwhile; eight deflaters keep up
  // with it, more only share the cores with the rest of the run.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: the calling thread deflates what's left.
  }
}

ParallelDeflate::~ParallelDeflate() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();  // a stream given up: its pieces are dropped
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ParallelDeflate::work() {
  Deflater deflater(level_);
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    Piece* piece = waiting_.front();
    waiting_.pop_front();
    lock.unlock();
    piece->crc = crc32_of(piece->text);
    piece->compressed = deflater.run(piece->text, piece->dictionary, false);
    lock.lock();
    piece->done = true;
    done_.notify_all();
  }
}

Expected<void> ParallelDeflate::add(std::string text) {
  if (text.empty()) return {};
  auto piece = std::make_unique<Piece>();
  piece->dictionary = dictionary_;
  if (text.size() >= kWindow) {
    dictionary_.assign(text, text.size() - kWindow, kWindow);
  } else {
    dictionary_.append(text);
    if (dictionary_.size() > kWindow) dictionary_.erase(0, dictionary_.size() - kWindow);
  }
  piece->text = std::move(text);
  if (threads_.empty()) {
    piece->crc = crc32_of(piece->text);
    piece->compressed = deflate_piece(piece->text, piece->dictionary, false, level_);
    piece->done = true;
    in_flight_.push_back(std::move(piece));
  } else {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(piece.get());
    }
    in_flight_.push_back(std::move(piece));
    queued_.notify_one();
  }
  // Two pieces a thread keep every deflater busy while the oldest is
  // handed on.
  const std::size_t bound = 2 * std::max<std::size_t>(threads_.size(), 1);
  for (;;) {
    auto handed = hand_on_oldest(in_flight_.size() > bound);
    if (!handed) return tl::unexpected(handed.error());
    if (!*handed) return {};
  }
}

Expected<bool> ParallelDeflate::hand_on_oldest(bool wait) {
  if (in_flight_.empty()) return false;
  Piece& oldest = *in_flight_.front();
  {
    std::unique_lock lock(mutex_);
    if (wait) done_.wait(lock, [&] { return oldest.done; });
    if (!oldest.done) return false;
  }
  if (auto written = sink_(oldest.compressed); !written) return tl::unexpected(written.error());
  sums_.crc = crc32_joined(sums_.crc, oldest.crc, oldest.text.size());
  sums_.size += oldest.text.size();
  sums_.compressed += oldest.compressed.size();
  in_flight_.pop_front();
  return true;
}

Expected<DeflateSums> ParallelDeflate::finish() {
  for (;;) {
    auto handed = hand_on_oldest(true);
    if (!handed) return tl::unexpected(handed.error());
    if (!*handed) break;
  }
  const std::string end = deflate_piece("", "", true, level_);
  if (auto written = sink_(end); !written) return tl::unexpected(written.error());
  DeflateSums sums = sums_;
  sums.compressed += end.size();
  sums_ = {};
  dictionary_.clear();
  return sums;
}

}  // namespace xlsx
