#pragma once
// What a plugin program implements: one of `Source`, `Format` or
// `Destination`, handed to the serve loop (serve.h), which calls these
// operations in answer to the host's requests.
//
//   class Echo : public qel_protocol::plugin::Destination {
//     std::vector<msg::ConnectionField> connection_fields() override { return {}; }
//     result::Result<std::string> deliver(const std::string& local, const std::optional<std::string>&,
//                                         const Json&) override { return "nowhere"; }
//   };
//
// Every operation runs on the serve loop's thread, one at a time; objects
// passed in (sinks, result sets) are valid only during the call. An error's
// text reaches the user verbatim: write complete sentences in lower case.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "columnar/batch.h"
#include "columnar/type.h"
#include "qel-protocol/json.h"
#include "qel-protocol/msg.h"
#include "qel-protocol/options.h"
#include "qel-protocol/plugin/result_sets.h"
#include "result/result.h"

namespace qel_protocol::plugin {

/// What `Format::write` is asked to produce: the fields of the write request.
struct WriteRequest {
  std::string path;  // the output file to create
  std::string format;
  Json options;  // already checked against `Format::options`
  std::vector<msg::ResultSetMeta> result_sets;
  std::optional<Json> template_value;
};

/// What `Destination::deliver_files` is asked to deliver.
struct Delivery {
  std::vector<msg::DeliveryFile> files;  // one or more
  Json connection;
  Json options;  // already checked
};

/// The result of `Source::load`.
struct Loaded {
  std::string relation;  // the name SQL uses for the loaded rows
  std::uint64_t rows = 0;
  std::optional<std::string> warning;
};

/// Where a source reports one statement's outcome: exactly one `begin` or
/// `no_result`, then after `begin` any number of `batch` calls in row order.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  [[nodiscard]] virtual result::Result<void> no_result(std::optional<std::uint64_t> rows_affected) = 0;
  [[nodiscard]] virtual result::Result<void> begin(columnar::SchemaPtr schema) = 0;
  /// Whether more rows are wanted; once false the source may stop, and rows
  /// it still passes are dropped.
  [[nodiscard]] virtual result::Result<bool> batch(const columnar::RecordBatch& batch) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual std::vector<msg::ConnectionField> connection_fields() = 0;
  [[nodiscard]] virtual result::Result<void> open(const Json& connection, bool read_only) = 0;
  /// `row_limit` is for sources that can apply it early; the sink applies it anyway.
  [[nodiscard]] virtual result::Result<void> execute(const std::string& sql,
                                                     std::optional<std::uint64_t> row_limit,
                                                     ResultSink& sink) = 0;
  [[nodiscard]] virtual result::Result<void> check(const std::string& sql) = 0;
  /// Loads the rows of `rows` (read with `next_batch`) into a relation; the
  /// serve loop drains whatever is left unread.
  [[nodiscard]] virtual result::Result<Loaded> load(const std::string& name, ResultSet& rows) = 0;
  /// Called on `close` and when the input ends cleanly.
  virtual void close() {}
};

class Format {
 public:
  virtual ~Format() = default;
  virtual std::vector<options::OptionField> options() { return {}; }
  /// Called only after the schema check found nothing.
  virtual std::vector<std::string> validate(const Json& /*options*/) { return {}; }
  /// Reads the sets in order (`next_set`, then `next_batch` to the end of
  /// each), writes the output and returns the paths written. Warnings go to
  /// `sets.warnings`.
  [[nodiscard]] virtual result::Result<std::vector<std::string>> write(const WriteRequest& request,
                                                                       ResultSets& sets) = 0;
};

class Destination {
 public:
  virtual ~Destination() = default;
  virtual std::vector<msg::ConnectionField> connection_fields() = 0;
  virtual std::vector<options::OptionField> options() { return {}; }
  virtual std::vector<std::string> validate(const Json& /*options*/) { return {}; }
  /// One file; returns where it went, for display. By default fails with
  /// "this destination doesn't implement `deliver`".
  [[nodiscard]] virtual result::Result<std::string> deliver(const std::string& local_path,
                                                            const std::optional<std::string>& remote_path,
                                                            const Json& connection);
  /// The only operation the serve loop calls for a delivery. By default one
  /// file goes to `deliver` (without the options) and several fail with
  /// "this destination takes one file per delivery"; a destination that
  /// takes several implements this and declares "multi_file".
  [[nodiscard]] virtual result::Result<std::string> deliver_files(const Delivery& delivery);
};

/// The member `key` of a connection as a non-empty text, or
/// "the profile output needs a `{key}` field".
[[nodiscard]] result::Result<std::string> conn_required(const Json& connection, std::string_view key);
/// The member as a non-empty text, or none.
std::optional<std::string> conn_str(const Json& connection, std::string_view key);
/// A boolean member; a text is true when exactly "1", "yes" or "true";
/// none when missing or of another JSON type.
std::optional<bool> conn_bool(const Json& connection, std::string_view key);

}  // namespace qel_protocol::plugin
