/*
 * Turns a source's calls into reply frames. The state leaves `Fresh` once, for `NoResult` or
 * `Result`, which rules out a second outcome and rows before the column names. `batch` counts the
 * rows sent and answers whether more are wanted.
 */
#include "qel-protocol/plugin/frame_sink.h"


namespace qel_protocol::plugin {

result::Result<void> FrameSink::no_result(std::optional<std::uint64_t> rows_affected) {
  if (state_ != State::Fresh) return result::fail("`no_result` after the result started");
  state_ = State::NoResult;
  output_.send(msg::Response{msg::Response::NoResult{rows_affected}});
  return {};
}

result::Result<void> FrameSink::begin(columnar::SchemaPtr schema) {
  if (state_ != State::Fresh) return result::fail("a statement can only produce one result");
  state_ = State::Result;
  msg::Response::Result reply;
  for (const auto& field : schema->fields()) reply.columns.push_back(field->name());
  output_.send(msg::Response{std::move(reply)});
  schema_ = std::move(schema);
  return {};
}

result::Result<bool> FrameSink::batch(const columnar::RecordBatch& batch) {
  if (state_ != State::Result) return result::fail("`batch` before `begin`");
  if (row_limit_ && rows_sent_ >= *row_limit_) return false;
  auto rows = static_cast<std::uint64_t>(batch.num_rows());
  // With a limit of 10 and 8 rows sent, a batch of 5 would reach 13, so only its first 2 rows go
  // out and the answer is false.
  const bool cut = row_limit_ && rows_sent_ + rows > *row_limit_;
  if (cut) rows = *row_limit_ - rows_sent_;
  // An empty batch is sent only while none has gone out; later ones are dropped.
  if (!(rows == 0 && batch_sent_)) {
    auto sent = cut ? output_.batch(batch.slice(0, static_cast<std::int64_t>(rows))) : output_.batch(batch);
    if (!sent) return tl::unexpected(sent.error());
    rows_sent_ += rows;
    batch_sent_ = true;
  }
  return !row_limit_ || rows_sent_ < *row_limit_;
}

}  // namespace qel_protocol::plugin
