#pragma once
// The serve loop's `ResultSink` for one execute request: sends `result`,
// the rows as A frames (cut to the row limit) and `no_result` as the source
// reports them. Single-threaded.

#include <cstdint>
#include <optional>

#include "columnar/batch.h"
#include "columnar/type.h"
#include "qel-protocol/plugin/channel.h"
#include "qel-protocol/plugin/interfaces.h"

namespace qel_protocol::plugin {

class FrameSink : public ResultSink {
 public:
  enum class State { Fresh, NoResult, Result };

  FrameSink(std::optional<std::uint64_t> row_limit, Output& output) : row_limit_(row_limit), output_(output) {}

  result::Result<void> no_result(std::optional<std::uint64_t> rows_affected) override;
  result::Result<void> begin(columnar::SchemaPtr schema) override;
  result::Result<bool> batch(const columnar::RecordBatch& batch) override;

  State state() const { return state_; }
  std::uint64_t rows_sent() const { return rows_sent_; }
  bool batch_sent() const { return batch_sent_; }
  const columnar::SchemaPtr& schema() const { return schema_; }

 private:
  std::optional<std::uint64_t> row_limit_;
  Output& output_;
  std::uint64_t rows_sent_ = 0;
  columnar::SchemaPtr schema_;
  bool batch_sent_ = false;
  State state_ = State::Fresh;
};

}  // namespace qel_protocol::plugin
