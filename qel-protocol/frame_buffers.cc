#include "qel-protocol/frame_buffers.h"

#include <mutex>
#include <new>

#include "columnar/io.h"
#include "columnar/ipc.h"

namespace qel_protocol::frame {
namespace {

constexpr std::align_val_t kAlignment{64};
// A body grows past the frame that needed it by this fraction, so that
// frames a little larger than the last still fit.
constexpr std::size_t kGrowthDivisor = 8;

std::byte* allocate(std::size_t size) noexcept {
  return static_cast<std::byte*>(::operator new(size, kAlignment, std::nothrow));
}

void release(std::byte* body) { ::operator delete(body, kAlignment); }

// Appends to a vector whose allocation outlives the stream.
class AppendStream : public columnar::io::OutputStream {
 public:
  explicit AppendStream(std::vector<std::byte>& bytes) : bytes_(bytes) {}
  result::Result<void> write(std::span<const std::byte> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  int64_t position() const override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::vector<std::byte>& bytes_;
};

}  // namespace

struct BodyPool::Shelf {
  struct Body {
    std::byte* data;
    std::size_t capacity;
  };
  mutable std::mutex mutex;
  std::vector<Body> bodies;
  std::size_t keep;
  std::size_t allocations = 0;

  // The last owner (the pool, or the last body taken from it) frees the shelf.
  ~Shelf() {
    for (const auto& body : bodies) release(body.data);
  }

  void put_back(Body body) {
    {
      std::lock_guard lock(mutex);
      if (bodies.size() < keep) {
        bodies.push_back(body);
        return;
      }
    }
    release(body.data);
  }
};

BodyPool::BodyPool(std::size_t keep) : shelf_(std::make_shared<Shelf>()) { shelf_->keep = keep; }

std::shared_ptr<std::byte[]> BodyPool::take(std::size_t size) {
  Shelf::Body body{nullptr, 0};
  std::byte* too_small = nullptr;
  {
    std::lock_guard lock(shelf_->mutex);
    auto& bodies = shelf_->bodies;
    for (auto it = bodies.begin(); it != bodies.end(); ++it) {
      if (it->capacity >= size) {
        body = *it;
        bodies.erase(it);
        break;
      }
    }
    // None fits: the body that grows is one from the shelf, so that their
    // number stays put.
    if (!body.data && !bodies.empty()) {
      too_small = bodies.back().data;
      bodies.pop_back();
    }
    if (!body.data) ++shelf_->allocations;
  }
  if (too_small) release(too_small);
  if (!body.data) {
    body.capacity = size + size / kGrowthDivisor;
    body.data = allocate(body.capacity);
    if (!body.data) return nullptr;
  }
  return std::shared_ptr<std::byte[]>(body.data, [shelf = shelf_, capacity = body.capacity](std::byte* data) {
    shelf->put_back({data, capacity});
  });
}

std::size_t BodyPool::allocations() const {
  std::lock_guard lock(shelf_->mutex);
  return shelf_->allocations;
}

result::Result<std::span<const std::byte>> BatchEncoder::encode(const columnar::RecordBatch& batch) {
  bytes_.clear();
  std::size_t estimate = 4096;
  for (const auto& c : batch.columns())
    for (const auto& b : c->data()->buffers) estimate += b.size() + 64;
  bytes_.reserve(estimate);
  AppendStream out(bytes_);
  auto writer = columnar::ipc::StreamWriter::open(out, batch.schema());
  if (!writer) return tl::unexpected(writer.error());
  if (auto ok = writer->write(batch); !ok) return tl::unexpected(ok.error());
  if (auto ok = writer->close(); !ok) return tl::unexpected(ok.error());
  return std::span<const std::byte>(bytes_);
}

}  // namespace qel_protocol::frame
