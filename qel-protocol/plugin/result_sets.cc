/*
 * Turns the frames of a result set into batches that the caller pulls one at a time. `ResultSets`
 * starts the announced sets in order, each from one Arrow frame, and hands out a `ResultSet` whose
 * cursor it shares, so that it can read an unfinished set to its end before it starts the next.
 * Everything reads from one `Input`, so a set handed out earlier has nothing left once the next
 * has started. The first error of a set is kept in its cursor and also stops the sets still
 * announced after it.
 */
#include "qel-protocol/plugin/result_sets.h"

#include <fmt/core.h>

#include "qel-protocol/frame.h"
#include "qel-protocol/plugin/channel.h"

namespace qel_protocol::plugin {
namespace {

// Names and types decide how rows are read; nullability and metadata don't.
bool same_columns(const columnar::Schema& a, const columnar::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    // Compared by position: the same columns in another order count as different.
    if (a.field(i)->name() != b.field(i)->name() || !a.field(i)->type()->equals(*b.field(i)->type()))
      return false;
  }
  return true;
}

}  // namespace

// Held through a shared pointer, so copies of a `ResultSet` advance together: a batch taken
// through one is gone for the others.
struct ResultSet::Cursor {
  Input& input;
  std::string name;
  columnar::SchemaPtr schema;
  std::deque<columnar::RecordBatch> pending;
  bool done = false;
  std::optional<result::Error> failure;

  // Stores the first error before returning it; later calls repeat it without reading on past the
  // point of failure.
  result::Result<std::optional<columnar::RecordBatch>> next() {
    if (failure) return tl::unexpected(*failure);
    auto got = read_next();
    if (!got) failure = got.error();
    return got;
  }

  result::Result<std::optional<columnar::RecordBatch>> read_next() {
    // One payload may decode to several batches or to none; with none, the loop goes on to the
    // next frame instead of reporting an end.
    for (;;) {
      if (!pending.empty()) {
        auto batch = std::move(pending.front());
        pending.pop_front();
        return batch;
      }
      // Without this, a call after the end would take a frame of the next set or request.
      if (done) return std::nullopt;
      auto frame = input.read();
      if (!frame) return tl::unexpected(frame.error());
      if (auto* arrow = std::get_if<frame::Frame::Arrow>(&frame->value)) {
        auto decoded = frame::decode_batches(std::move(arrow->payload));
        if (!decoded) return tl::unexpected(decoded.error());
        if (!same_columns(*decoded->schema, *schema)) {
          return result::fail("a batch of result set `{}` has other columns than the set's first batch", name);
        }
        for (auto& batch : decoded->batches) pending.push_back(std::move(batch));
        continue;
      }
      auto request = msg::Request::from_json(std::get<frame::Frame::Json>(frame->value).value);
      if (!request) return tl::unexpected(request.error());
      if (request->get<msg::Request::ResultSetEnd>()) {
        done = true;
        return std::nullopt;
      }
      return result::fail("expected result data, got {}", request->debug());
    }
  }
};

ResultSet::ResultSet(msg::ResultSetMeta meta, columnar::SchemaPtr schema, std::shared_ptr<Cursor> cursor)
    : meta(std::move(meta)), schema(std::move(schema)), cursor_(std::move(cursor)) {}

result::Result<ResultSet> ResultSet::open(Input& input, msg::ResultSetMeta meta, columnar::Buffer first_payload) {
  auto decoded = frame::decode_batches(std::move(first_payload));
  if (!decoded) return tl::unexpected(decoded.error());
  auto cursor = std::make_shared<Cursor>(Cursor{input, meta.name, decoded->schema, {}, false, std::nullopt});
  for (auto& batch : decoded->batches) cursor->pending.push_back(std::move(batch));
  return ResultSet(std::move(meta), decoded->schema, std::move(cursor));
}

result::Result<std::optional<columnar::RecordBatch>> ResultSet::next_batch() { return cursor_->next(); }

result::Result<void> ResultSet::drain() {
  for (;;) {
    auto batch = cursor_->next();
    if (!batch) return tl::unexpected(batch.error());
    if (!*batch) return {};
  }
}

ResultSets::ResultSets(Input& input, std::vector<msg::ResultSetMeta> announced)
    : input_(input), announced_(announced.begin(), announced.end()) {}

result::Result<std::optional<ResultSet>> ResultSets::next_set() {
  // Tested before draining: what is left of the last announced set stays in the input for the
  // caller.
  if (announced_.empty()) return std::nullopt;
  if (current_) {
    if (auto drained = current_->drain(); !drained) return tl::unexpected(drained.error());
    current_.reset();
  }
  auto meta = std::move(announced_.front());
  announced_.pop_front();
  auto frame = input_.read();
  if (!frame) return tl::unexpected(frame.error());
  if (auto* json = std::get_if<frame::Frame::Json>(&frame->value)) {
    return result::fail("expected an Arrow frame starting result set `{}`, got {}", meta.name,
                        compact(json->value));
  }
  auto set = ResultSet::open(input_, std::move(meta), std::move(std::get<frame::Frame::Arrow>(frame->value).payload));
  if (!set) return tl::unexpected(set.error());
  // The copy shares the cursor and has to be made before `*set` is moved out.
  current_ = *set;
  return std::optional<ResultSet>(std::move(*set));
}

}  // namespace qel_protocol::plugin
