#pragma once
// The main program's handle of one running plugin: the child process on
// three pipes, a thread that reads its frames, a thread that passes its
// standard-error lines to the starter's sink, the hello handshake, and every
// request of the protocol.
//
//   auto plugin = PluginProcess::start_in(path, log, project_dir);   // handshake done
//   if (!plugin) return plugin.error().to_string();
//   plugin->open(connection, /*read_only=*/true);
//   plugin->execute("select 1", std::nullopt, [](const auto& schema, columnar::RecordBatch batch) ...);
//   plugin->close();
//
// Frames read ahead of the owner wait in a bounded channel: a plugin that
// produces faster than its owner consumes finds its output pipe full, so
// memory stays at a few frames whatever the result's size. While the owner
// writes to the plugin it also watches that channel: a frame arriving where
// no reply is due ends the write as a protocol error, so a plugin that
// talks instead of reading can never leave both sides blocked.
//
// Single-threaded: one owner thread runs every operation (the sink is called
// on the stderr thread). Dropping the handle ends the child.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "columnar/batch.h"
#include "columnar/buffer.h"
#include "columnar/type.h"
#include "qel-protocol/frame.h"
#include "qel-protocol/host/host_error.h"
#include "qel-protocol/msg.h"

namespace qel_protocol::host {

template <class T>
using HostResult = tl::expected<T, HostError>;

/// Receives (plugin name, line) for every standard-error line, in order, on
/// the plugin's stderr thread; must be callable from any thread.
using LogSink = std::function<void(std::string_view plugin, std::string_view line)>;

/// The main program's version, sent in `hello`.
inline constexpr std::string_view kCoreVersion = "0.0.1-alpha-6";

/// What the hello reply told.
struct PluginInfo {
  std::string name;
  std::string version;
  std::vector<std::string> capabilities;
  std::uint32_t protocol_version = 0;
  Kind kind;
};

/// One received item: a reply, or the payload of an A frame (one Arrow IPC
/// stream, type byte removed, sharing the frame's allocation).
struct Incoming {
  std::variant<msg::Response, columnar::Buffer> value;

  const msg::Response* json() const { return std::get_if<msg::Response>(&value); }
  const columnar::Buffer* arrow() const { return std::get_if<columnar::Buffer>(&value); }
};

/// How an `execute` ended.
struct Execution {
  struct Rows {
    columnar::SchemaPtr schema;  // from the result's first Arrow frame
    std::uint64_t rows = 0;      // counted from the batches received
  };
  struct NoResult {
    std::optional<std::uint64_t> rows_affected;
  };
  std::variant<Rows, NoResult> value;
};

/// Called once per record batch of a result, in order, on the caller's thread.
/// A failure text stops the calls; the result is still read to its end.
using BatchCallback =
    std::function<result::Result<void>(const columnar::SchemaPtr& schema, columnar::RecordBatch batch)>;

/// Called once per Arrow frame of a result, in order, with the frame's whole
/// payload (one Arrow IPC stream) undecoded; the schema is the result's.
using FrameCallback =
    std::function<result::Result<void>(const columnar::SchemaPtr& schema, const columnar::Buffer& payload)>;

struct Description {
  std::vector<msg::ConnectionField> connection_fields;
  std::vector<options::OptionField> option_fields;
};

struct Loaded {
  std::string relation;
  std::optional<std::string> warning;
};

struct Written {
  std::vector<std::string> files;
  std::vector<std::string> warnings;
};

/// The handshake's time limit from the value of QEL_PLUGIN_HANDSHAKE_TIMEOUT_MS:
/// an unsigned decimal number of milliseconds (one leading '+' allowed), else 30 s.
std::chrono::milliseconds handshake_time_limit(const char* value);

class PluginProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  /// `start_in` in the main program's working directory.
  [[nodiscard]] static HostResult<PluginProcess> start(const std::filesystem::path& path, LogSink log);
  /// Starts the plugin and completes the handshake; on failure the child is ended.
  [[nodiscard]] static HostResult<PluginProcess> start_in(const std::filesystem::path& path, LogSink log,
                                                          const std::optional<std::filesystem::path>& working_directory);
  /// Starts the child and its two threads without a handshake. The child gets
  /// the main program's environment, QEL_INTERACTIVE when that has none, then `extra`.
  [[nodiscard]] static HostResult<PluginProcess> spawn_in(const std::filesystem::path& path, LogSink log,
                                                          const Environment& extra,
                                                          const std::optional<std::filesystem::path>& working_directory);

  PluginProcess(PluginProcess&&) noexcept;
  PluginProcess& operator=(PluginProcess&&) noexcept;
  /// Closes the child's input, gives it 250 ms to exit, then kills it.
  ~PluginProcess();

  [[nodiscard]] HostResult<void> handshake(std::uint32_t min_version, std::uint32_t max_version,
                                           std::optional<std::chrono::milliseconds> time_limit);

  // Primitives the requests are built on.
  [[nodiscard]] HostResult<void> send(const msg::Request& request);
  /// The next item; `waiting_for` names it in a Timeout.
  [[nodiscard]] HostResult<Incoming> recv(std::optional<std::chrono::milliseconds> time_limit,
                                          std::string_view waiting_for);
  /// The next reply, no time limit; an `error` reply becomes a Plugin error.
  [[nodiscard]] HostResult<msg::Response> recv_json(std::string_view expected);
  [[nodiscard]] HostResult<void> call_ok(const msg::Request& request, std::string_view expected);
  /// The error after a failed write: the plugin's `error` reply if one comes
  /// within 2 s, else Crashed.
  HostError write_failed();
  /// Crashed, with the exit status if the child ends within a second.
  HostError crashed();
  HostError unexpected(std::string_view expected, const Incoming& item) const;

  bool has(std::string_view capability) const;
  const PluginInfo& info() const;
  const std::string& name() const;

  /// Sends `close`, waits up to 5 s for the reply and 5 s for the exit, then
  /// kills. Never fails; the handle is ended afterwards.
  void close();

  // Requests: one conversation each, run to its end.
  [[nodiscard]] HostResult<Description> describe_all();
  [[nodiscard]] HostResult<std::vector<msg::ConnectionField>> describe();
  [[nodiscard]] HostResult<std::vector<std::string>> validate(Json options);
  [[nodiscard]] HostResult<void> open(Json connection, bool read_only);
  [[nodiscard]] HostResult<void> check(std::string_view sql);
  [[nodiscard]] HostResult<Execution> execute(std::string_view sql, std::optional<std::uint64_t> row_limit,
                                              const BatchCallback& on_batch);
  /// As `execute`, handing over each Arrow frame's payload undecoded (a spool
  /// file takes it as it is). Only each frame's schema is read, to check that
  /// every frame of the result carries the first one's; the row count is the
  /// one `result_end` reports.
  [[nodiscard]] HostResult<Execution> execute_frames(std::string_view sql, std::optional<std::uint64_t> row_limit,
                                                     const FrameCallback& on_frame);
  [[nodiscard]] HostResult<Loaded> load(std::string_view name, const columnar::SchemaPtr& schema,
                                        const std::vector<columnar::RecordBatch>& batches);
  [[nodiscard]] HostResult<void> write_begin(std::string_view path, std::string_view format, Json options,
                                             std::vector<msg::ResultSetMeta> result_sets,
                                             std::optional<Json> template_value);
  [[nodiscard]] HostResult<void> send_batch(const columnar::RecordBatch& batch);
  /// Sends one Arrow frame whose payload is `pieces` one after another: an
  /// IPC stream already encoded (a spool file's messages), sent as stored.
  /// The pieces lie in a read-only file mapping that nothing changes until
  /// the plugin has read them: the pipe takes their pages, not a copy.
  [[nodiscard]] HostResult<void> send_stream(std::span<const std::span<const std::byte>> pieces);
  [[nodiscard]] HostResult<Written> write_finish_with_warnings();
  [[nodiscard]] HostResult<std::string> deliver_files(const std::vector<msg::DeliveryFile>& files, Json connection,
                                                      Json options);

  struct State;

 private:
  explicit PluginProcess(std::unique_ptr<State> state);
  HostResult<Incoming> decode(frame::Frame frame);
  /// The error after a failed write: `out_of_turn` when the plugin spoke
  /// meanwhile, else `write_failed`.
  HostError write_ended();
  /// The error for an item that came where no reply was due: its `error`
  /// reply, else Protocol.
  HostError out_of_turn();
  /// The next channel item, or none once the child has exited and nothing
  /// more came within a short grace.
  std::optional<tl::expected<frame::Frame, frame::FrameError>> receive_while_running();
  template <class OnFrame>
  HostResult<Execution> run_execute(std::string_view sql, std::optional<std::uint64_t> row_limit, OnFrame on_frame);

  std::unique_ptr<State> state_;  // null once ended or moved from
};

}  // namespace qel_protocol::host
