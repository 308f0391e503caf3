// The request operations of PluginProcess: one conversation each.

#include <fmt/core.h>

#include "columnar/ipc.h"
#include "qel-protocol/host/process.h"

namespace qel_protocol::host {
namespace {

using msg::Request;
using msg::Response;

// The schema message alone, read without touching the batches after it.
result::Result<columnar::SchemaPtr> decode_schema(const columnar::Buffer& payload) {
  // A payload that can't be opened as an Arrow IPC stream returns the reader's error, which
  // RawFrames reports as invalid Arrow. Damage in the batches goes unnoticed here.
  auto reader = columnar::ipc::StreamReader::open(payload);
  if (!reader) return tl::unexpected(reader.error());
  return reader->schema();
}

// Shared by both frame handlers, so decoded and raw executes report a schema change in the same
// words.
constexpr std::string_view kSchemaChanged = "an Arrow frame of a result carries a schema other than the result's first";

}  // namespace

HostResult<Description> PluginProcess::describe_all() {
  constexpr std::string_view expected = "a describe reply";
  if (auto sent = send(Request{Request::Describe{}}); !sent) return tl::unexpected(std::move(sent.error()));
  auto reply = recv_json(expected);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  auto* describe = std::get_if<Response::Describe>(&reply->value);
  // The reply is moved away only on this branch, where `describe` is null; on success the pointer
  // still refers into an intact `reply`.
  if (!describe) return tl::unexpected(unexpected(expected, Incoming{std::move(*reply)}));
  return Description{std::move(describe->connection_fields), std::move(describe->option_fields)};
}

HostResult<std::vector<msg::ConnectionField>> PluginProcess::describe() {
  auto all = describe_all();
  if (!all) return tl::unexpected(std::move(all.error()));
  return std::move(all->connection_fields);
}

// The list of errors is the successful outcome: options the plugin rejects come back as a value,
// and the HostResult fails only when the conversation itself does. Callers have to look at both.
HostResult<std::vector<std::string>> PluginProcess::validate(Json options) {
  constexpr std::string_view expected = "a validate reply";
  if (auto sent = send(Request{Request::Validate{std::move(options)}}); !sent)
    return tl::unexpected(std::move(sent.error()));
  auto reply = recv_json(expected);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  auto* validated = std::get_if<Response::Validated>(&reply->value);
  if (!validated) return tl::unexpected(unexpected(expected, Incoming{std::move(*reply)}));
  return std::move(validated->errors);
}

// The phrase passed along names what was awaited, and ends up in the error text if the plugin
// sends another type of reply.
HostResult<void> PluginProcess::open(Json connection, bool read_only) {
  return call_ok(Request{Request::Open{std::move(connection), read_only}}, "an open reply");
}

HostResult<void> PluginProcess::check(std::string_view sql) {
  return call_ok(Request{Request::Check{std::string(sql)}}, "a check reply");
}

// One loop serves both execute forms. OnFrame handles each Arrow payload and may set `schema`,
// `rows` and `failure`; its static `counts_rows` decides which row count is reported at the end.
template <class OnFrame>
HostResult<Execution> PluginProcess::run_execute(std::string_view sql, std::optional<std::uint64_t> row_limit,
                                                 OnFrame on_frame) {
  if (auto sent = send(Request{Request::Execute{std::string(sql), row_limit}}); !sent)
    return tl::unexpected(std::move(sent.error()));
  auto first = recv_json("an execute reply");
  if (!first) return tl::unexpected(std::move(first.error()));
  // A statement without a result is over after this one message, so no result_end is awaited. The
  // affected count may be absent and is passed on that way.
  if (auto* none = first->get<Response::NoResult>()) return Execution{Execution::NoResult{none->rows_affected}};
  if (!first->get<Response::Result>()) return tl::unexpected(unexpected("an execute reply", Incoming{std::move(*first)}));

  // Null until the first Arrow frame sets it, so it also tells whether a frame has arrived. The
  // columns named in the Result message aren't used for it.
  columnar::SchemaPtr schema;
  std::uint64_t rows = 0;
  std::optional<HostError> failure;  // held until the result's end, to stay in step with the plugin
  for (;;) {
    auto item = recv(std::nullopt, "result data");
    if (!item) return tl::unexpected(std::move(item.error()));
    if (const columnar::Buffer* payload = item->arrow()) {
      // An error returned by the handler leaves the rest of the result unread, unlike one stored
      // in `failure`, which lets the loop go on to the result's end.
      if (auto taken = on_frame(*payload, schema, rows, failure); !taken) return tl::unexpected(std::move(taken.error()));
      continue;
    }
    // An item without an Arrow payload holds a JSON message, so the dereference relies on the
    // check above.
    const Response& reply = *item->json();
    if (const auto* end = reply.get<Response::ResultEnd>()) {
      // The held failure comes first, ahead of the missing schema and the row count. By now the
      // result has been read to its end, so the next request gets its own reply.
      if (failure) return tl::unexpected(std::move(*failure));
      if (!schema)
        return tl::unexpected(HostError::protocol(name(), "a result ended without any Arrow frame carrying its schema"));
      // With batches of 4 and 5 rows and a result_end that says 10, the decoded form reports 9 and
      // the raw form 10, since raw payloads are never opened to count rows.
      return Execution{Execution::Rows{std::move(schema), on_frame.counts_rows ? rows : end->rows}};
    }
    // An error message takes the place of result_end, so nothing more is awaited. It also wins
    // over a failure held from an earlier frame.
    if (const auto* error = reply.get<Response::Error>()) return tl::unexpected(HostError::plugin(name(), error->message));
    return tl::unexpected(unexpected("result data", *item));
  }
}

namespace {

// The frame handlers of the two execute forms. Each returns an error that
// ends the conversation at once (data that can't be read) and holds one
// that waits for the result's end.
struct DecodedFrames {
  static constexpr bool counts_rows = true;
  // Both members are references, so the handler must not outlive the execute call that builds it.
  const PluginProcess& plugin;
  const BatchCallback& on_batch;

  HostResult<void> operator()(const columnar::Buffer& payload, columnar::SchemaPtr& schema, std::uint64_t& rows,
                              std::optional<HostError>& failure) const {
    auto contents = frame::decode_batches(payload);
    if (!contents) return tl::unexpected(HostError::invalid_arrow(plugin.name(), contents.error().message));
    // The first frame fixes the schema, even if it holds no batch; that is how a result without
    // rows still has one. Later frames are compared with it, and only the first failure is kept.
    if (!schema) schema = contents->schema;
    else if (!failure && !schema->equals(*contents->schema)) failure = HostError::protocol(plugin.name(), std::string(kSchemaChanged));
    for (auto& batch : contents->batches) {
      rows += static_cast<std::uint64_t>(batch.num_rows());
      // After a failure the callback isn't called again, not even for the batches left in this
      // frame.
      if (failure) continue;
      if (auto done = on_batch(schema, std::move(batch)); !done) failure = HostError::plugin(plugin.name(), done.error().message);
    }
    return {};
  }
};

// Reads just the schema of each frame and hands the payload on as it came. The row counter is left
// unnamed because this form never fills it.
struct RawFrames {
  static constexpr bool counts_rows = false;
  const PluginProcess& plugin;
  const FrameCallback& on_frame;

  HostResult<void> operator()(const columnar::Buffer& payload, columnar::SchemaPtr& schema, std::uint64_t&,
                              std::optional<HostError>& failure) const {
    auto frame_schema = decode_schema(payload);
    if (!frame_schema) return tl::unexpected(HostError::invalid_arrow(plugin.name(), frame_schema.error().message));
    if (!schema) schema = std::move(*frame_schema);
    else if (!failure && !schema->equals(**frame_schema)) failure = HostError::protocol(plugin.name(), std::string(kSchemaChanged));
    if (failure) return {};
    // The payload is passed by reference from the message being handled, so a callback that needs
    // it later must keep its own copy.
    if (auto done = on_frame(schema, payload); !done) failure = HostError::plugin(plugin.name(), done.error().message);
    return {};
  }
};

}  // namespace

HostResult<Execution> PluginProcess::execute(std::string_view sql, std::optional<std::uint64_t> row_limit,
                                             const BatchCallback& on_batch) {
  return run_execute(sql, row_limit, DecodedFrames{*this, on_batch});
}

HostResult<Execution> PluginProcess::execute_frames(std::string_view sql, std::optional<std::uint64_t> row_limit,
                                                    const FrameCallback& on_frame) {
  return run_execute(sql, row_limit, RawFrames{*this, on_frame});
}

// `schema` is used only when `batches` is empty; otherwise the plugin gets the schema carried by
// the batches themselves. The reply is asked for only after the closing ResultSetEnd.
HostResult<Loaded> PluginProcess::load(std::string_view table, const columnar::SchemaPtr& schema,
                                       const std::vector<columnar::RecordBatch>& batches) {
  if (auto sent = send(Request{Request::Load{std::string(table)}}); !sent) return tl::unexpected(std::move(sent.error()));
  for (const auto& batch : batches)
    if (auto sent = send_batch(batch); !sent) return tl::unexpected(std::move(sent.error()));
  if (batches.empty()) {
    // The plugin learns the table's columns from the batches; an empty table
    // still sends its schema.
    auto empty = columnar::RecordBatch::empty(schema);
    if (!empty) return tl::unexpected(HostError::invalid_arrow(name(), empty.error().message));
    if (auto sent = send_batch(*empty); !sent) return tl::unexpected(std::move(sent.error()));
  }
  if (auto sent = send(Request{Request::ResultSetEnd{}}); !sent) return tl::unexpected(std::move(sent.error()));
  constexpr std::string_view expected = "a loaded reply";
  auto reply = recv_json(expected);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  auto* loaded = std::get_if<Response::Loaded>(&reply->value);
  if (!loaded) return tl::unexpected(unexpected(expected, Incoming{std::move(*reply)}));
  return Loaded{std::move(loaded->relation), std::move(loaded->warning)};
}

// Returns once the request is sent, without waiting for a reply. The caller then sends the batches
// and a ResultSetEnd, and calls write_finish_with_warnings; a refusal of the write surfaces in one
// of those later calls.
HostResult<void> PluginProcess::write_begin(std::string_view path, std::string_view format, Json options,
                                            std::vector<msg::ResultSetMeta> result_sets,
                                            std::optional<Json> template_value) {
  return send(Request{Request::Write{std::string(path), std::string(format), std::move(options),
                                     std::move(result_sets), std::move(template_value)}});
}

HostResult<Written> PluginProcess::write_finish_with_warnings() {
  constexpr std::string_view expected = "a written reply";
  if (auto sent = send(Request{Request::Finish{}}); !sent) return tl::unexpected(std::move(sent.error()));
  auto reply = recv_json(expected);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  auto* written = std::get_if<Response::Written>(&reply->value);
  if (!written) return tl::unexpected(unexpected(expected, Incoming{std::move(*reply)}));
  return Written{std::move(written->files), std::move(written->warnings)};
}

HostResult<std::string> PluginProcess::deliver_files(const std::vector<msg::DeliveryFile>& files, Json connection,
                                                     Json options) {
  // This check and the `multi_file` one come before anything is sent, so a delivery turned down
  // here leaves the conversation untouched and the plugin ready for another request.
  if (files.empty()) return tl::unexpected(HostError::protocol(name(), "nothing to deliver"));
  Request::Deliver deliver;
  // A single file goes in the request's own path fields and needs no capability. Two or more go in
  // `files`, which only a plugin advertising `multi_file` is sent.
  if (files.size() == 1) {
    deliver.local_path = files[0].local_path;
    deliver.remote_path = files[0].remote_path;
  } else {
    if (!has("multi_file"))
      return tl::unexpected(HostError::plugin(
          name(), fmt::format("{} files in one delivery, but the plugin doesn't advertise `multi_file`", files.size())));
    deliver.files = files;
  }
  deliver.connection = std::move(connection);
  deliver.options = std::move(options);
  constexpr std::string_view expected = "a delivered reply";
  if (auto sent = send(Request{std::move(deliver)}); !sent) return tl::unexpected(std::move(sent.error()));
  auto reply = recv_json(expected);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  auto* delivered = std::get_if<Response::Delivered>(&reply->value);
  if (!delivered) return tl::unexpected(unexpected(expected, Incoming{std::move(*reply)}));
  return std::move(delivered->location);
}

}  // namespace qel_protocol::host
