/*
 * Runs a plugin as a conversation of requests and replies until a `close`, the end of input, a
 * signal or a failure decides the exit status. `Loop::run` reads a frame, parses it and passes it
 * through `guarded` and `handle` to the `on` overload of its request type, which sends the reply.
 * Nothing but `hello` is carried out before a `hello` was accepted. `load` and `write` read
 * further frames themselves from the same input, so they have to use up their conversation before
 * they return, or the rest would be answered as requests.
 */
#include "qel-protocol/plugin/serve.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>

#include <fmt/core.h>

#include "qel-protocol/frame.h"
#include "qel-protocol/io.h"
#include "qel-protocol/msg.h"
#include "qel-protocol/plugin/channel.h"
#include "qel-protocol/plugin/frame_sink.h"
#include "qel-protocol/plugin/remote_name.h"
#include "qel-protocol/plugin/result_sets.h"
#include "qel-protocol/plugin/stop.h"
#include "qel-protocol/util.h"

namespace qel_protocol::plugin {
namespace {

using msg::Request;
using msg::Response;

// Two texts `a` and `b` with the separator `; ` give `a; b`; an empty list gives an empty text.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

/// The "type" member of a message when it is a text.
std::optional<std::string> type_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("type");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

class Loop {
 public:
  Loop(const PluginMeta& meta, const Handler& handler, io::ByteSource& in, io::ByteSink& out, io::ByteSink& errors)
      : meta_(meta), handler_(handler), input_(in), output_(out), errors_(errors) {}

  // Returns the exit status of the process. An empty optional from `guarded` means that the
  // request is done and the loop goes on.
  int run() {
    for (;;) {
      auto frame = next_frame();
      if (!frame) {
        if (frame.error().reason == frame::FrameError::Eof) {
          // The input ended between two frames, which counts as a `close` without a reply. Closing
          // runs plugin code, hence the guard: an exception there turns the status from 0 into
          // 101.
          if (auto status = guarded([&] { close_source(); return std::optional<int>(); })) return *status;
          return 0;
        }
        // After a frame that can't be read there is no telling where the next one starts, so the
        // loop ends instead of going on. The text goes to both the error output and the host.
        const std::string text = frame.error().to_string();
        const std::string line = text + "\n";
        (void)errors_.write(std::as_bytes(std::span(line.data(), line.size())));
        error(text);
        return 2;
      }
      if (std::holds_alternative<frame::Frame::Arrow>(frame->value)) {
        error("unexpected Arrow frame");
        // The frame itself was read whole, so the next one can still be found and the loop goes
        // on.
        continue;
      }
      const Json& value = std::get<frame::Frame::Json>(frame->value).value;
      auto request = Request::from_json(value);
      // Reached by unknown types and by known ones with members missing. The reply names just the
      // type, or `?` when the message has none that is a text.
      if (!request) {
        error(fmt::format("unsupported request `{}`", type_of(value).value_or("?")));
        continue;
      }
      if (auto status = guarded([&] { return handle(*request); })) return *status;
      // A signal that a delivery took as a request to stop ends the
      // program once its reply is out.
      if (auto signal = stop::requested()) return 128 + *signal;
    }
  }

 private:
  // Faults escaping plugin code end the process, after telling the host why.
  template <class F>
  std::optional<int> guarded(F&& f) {
    std::string what;
    try {
      return f();
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown panic";
    }
    const std::string text = fmt::format("plugin panicked: {}", what);
    const std::string line = text + "\n";
    (void)errors_.write(std::as_bytes(std::span(line.data(), line.size())));
    // May follow output the plugin already sent: an `execute` that throws after some rows gets
    // this error in place of its `result_end`.
    error(text);
    return 101;
  }

  void error(std::string message) { output_.send(Response{Response::Error{std::move(message)}}); }

  // Passing the tag through `Json` puts it in quotes, as in: a source plugin doesn't handle
  // "write" requests.
  void refuse(const Request& request) {
    error(fmt::format("a {} plugin doesn't handle {} requests", handler_.kind().word(),
                      compact(Json(std::string(request.tag())))));
  }

  template <class T>
  T* as() const {
    // The variant holds a single pointer, so at most one of the three accessors below is non-null.
    // The `on` overloads use that as their test of the plugin's kind.
    auto* const* object = std::get_if<T*>(&handler_.object());
    return object ? *object : nullptr;
  }
  Source* source() const { return as<Source>(); }
  Format* format() const { return as<Format>(); }
  Destination* destination() const { return as<Destination>(); }

  void close_source() {
    if (auto* s = source()) s->close();
  }

  std::optional<int> handle(const Request& request) {
    // Taken before the gate, and again at any later time: a repeated `hello` is simply answered
    // once more.
    if (const auto* hello = request.get<Request::Hello>()) return on_hello(*hello);
    if (!hello_answered_) {
      error("the first request must be `hello`");
      return std::nullopt;
    }
    return std::visit(
        [&](const auto& r) -> std::optional<int> {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Request::Close>) {
            // Closed before the reply goes out, so the host's `ok` means that closing is done.
            close_source();
            output_.send(Response{Response::Ok{}});
            return 0;
          } else {
            on(request, r);
            return std::nullopt;
          }
        },
        request.value);
  }

  std::optional<int> on_hello(const Request::Hello& hello) {
    // The upper bound isn't looked at. With this side at version 0, a host offering 0 to 7 is
    // accepted and one offering 1 to 3 is refused with status 1.
    if (hello.min_version != PROTOCOL_VERSION) {
      output_.send(Response{Response::VersionMismatch{PROTOCOL_VERSION, PROTOCOL_VERSION}});
      return 1;
    }
    Response::Hello reply{PROTOCOL_VERSION, handler_.kind(), meta_.name, meta_.version, meta_.capabilities};
    // Added to the reply's own copy, so a second `hello` doesn't list it twice.
    reply.capabilities.push_back("validate");
    output_.send(Response{std::move(reply)});
    hello_answered_ = true;
    return std::nullopt;
  }

  // `std::visit` needs an overload for every request type, even one that `handle` has already
  // dealt with.
  void on(const Request&, const Request::Hello&) {}  // answered before the gate

  void on(const Request&, const Request::Describe&) {
    Response::Describe reply;
    if (auto* s = source()) reply.connection_fields = s->connection_fields();
    if (auto* f = format()) reply.option_fields = f->options();
    if (auto* d = destination()) {
      reply.connection_fields = d->connection_fields();
      reply.option_fields = d->options();
    }
    output_.send(Response{std::move(reply)});
  }

  void on(const Request&, const Request::Validate& r) {
    // Complaints about the options are the content of the reply, not an `error`; an empty list
    // means they are accepted.
    output_.send(Response{Response::Validated{handler_.check(meta_.name, r.options)}});
  }

  void on(const Request& request, const Request::Open& r) {
    if (!source()) return refuse(request);
    reply_ok(source()->open(r.connection, r.read_only));
  }

  void on(const Request& request, const Request::Check& r) {
    if (!source()) return refuse(request);
    reply_ok(source()->check(r.sql));
  }

  void on(const Request& request, const Request::Execute& r) {
    if (!source()) return refuse(request);
    // The sink writes to the output while the source is still running, so an error below can come
    // after a header and rows that were already sent.
    FrameSink sink(r.row_limit, output_);
    if (auto done = source()->execute(r.sql, r.row_limit, sink); !done) {
      return error(done.error().message);
    }
    switch (sink.state()) {
      case FrameSink::State::Fresh: error("the source produced neither a result nor `no_result`"); break;
      case FrameSink::State::NoResult: break;
      case FrameSink::State::Result:
        // A result without batches still sends one of zero rows, so the host gets an Arrow frame
        // with the schema. A row limit of 0 ends up here too.
        if (!sink.batch_sent()) {
          auto sent = columnar::RecordBatch::empty(sink.schema()).and_then([&](const columnar::RecordBatch& b) { return output_.batch(b); });
          if (!sent) {
            error(sent.error().message);
            break;
          }
        }
        // Counts what was sent, not what the source produced: batches of 4, 4 and 4 under a limit
        // of 10 report 10.
        output_.send(Response{Response::ResultEnd{sink.rows_sent()}});
        break;
    }
  }

  void on(const Request& request, const Request::Load& r) {
    if (!source()) return refuse(request);
    auto first = input_.read();
    if (!first) return error(first.error().message);
    // The message is used up here. For a load without rows it is the `result_set_end`, which
    // therefore isn't answered a second time.
    if (const auto* json = std::get_if<frame::Frame::Json>(&first->value)) {
      return error(fmt::format("expected the rows to load, got {}", compact(json->value)));
    }
    // A load announces no set, so one is made up: its name stands in for the query as well, and
    // its index is 1.
    msg::ResultSetMeta meta{r.name, r.name, 1, std::nullopt, std::nullopt};
    auto set = ResultSet::open(input_, std::move(meta), std::move(std::get<frame::Frame::Arrow>(first->value).payload));
    if (!set) {
      // The rest of the rows are still on their way: skip them, or each
      // would be answered as a request of its own.
      skip_rest_of_set();
      return error(set.error().message);
    }
    // The outcome is held back until the set has been read to its end. A source may stop early or
    // fail, and its unread rows must not reach the loop.
    auto loaded = source()->load(r.name, *set);
    for (;;) {
      auto batch = set->next_batch();
      // A failure in the rest of the rows wins over the source's own outcome, even a successful
      // one.
      if (!batch) return error(batch.error().message);
      if (!*batch) break;
    }
    if (!loaded) return error(loaded.error().message);
    output_.send(Response{Response::Loaded{loaded->relation, loaded->rows, loaded->warning}});
  }

  void on(const Request& request, const Request::Write& r) {
    const auto texts = handler_.check(meta_.name, r.options);
    if (!format()) return refuse(request);
    ResultSets sets(input_, r.result_sets);
    // Stays empty once an error was sent; the `finish` of that write is then taken without a
    // reply.
    std::optional<std::vector<std::string>> files;
    if (!texts.empty()) {
      error(join(texts, "; "));
    } else {
      const WriteRequest write{r.path, r.format, r.options, r.result_sets, r.template_value};
      auto written = format()->write(write, sets);
      if (written) {
        files = std::move(*written);
      } else {
        error(written.error().message);
      }
    }
    // Whatever the format left unread, up to `finish`; a `finish` that a
    // result set reader already took (and refused) ends the conversation
    // too, or the host's next request would be read in its place.
    while (!input_.finish_read()) {
      auto next = input_.read();
      if (!next) return error(next.error().message);
      // Sorted by the bare `type` text: rows and set ends are dropped, and any other message ends
      // the conversation with an error and isn't carried out.
      const auto* json = std::get_if<frame::Frame::Json>(&next->value);
      if (!json) continue;
      const auto type = type_of(json->value);
      if (type == "result_set_end") continue;
      if (type == "finish") {
        if (files) output_.send(Response{Response::Written{std::move(*files), std::move(sets.warnings)}});
        return;
      }
      return error(fmt::format("expected `finish`, got {}", next->debug()));
    }
  }

  void on(const Request& request, const Request::Deliver& r) {
    const auto texts = handler_.check(meta_.name, r.options);
    if (!destination()) return refuse(request);
    if (!texts.empty()) return error(join(texts, "; "));
    // Equal when both are given or neither is: a path with files, or no path and no files.
    if (r.local_path.has_value() == !r.files.empty()) {
      return error("`deliver` needs exactly one of `local_path` or `files`");
    }
    Delivery delivery{r.files, r.connection, r.options};
    // A single file becomes a list of one, so destinations see one form of delivery.
    if (r.local_path) delivery.files = {msg::DeliveryFile{*r.local_path, r.remote_path}};
    // Before any destination connects: the names it would send to the
    // other end (a path or key, or the file's own name as Slack and e-mail
    // use it) hold no control character.
    for (const auto& file : delivery.files) {
      if (file.remote_path)
        if (auto checked = check_remote_name(*file.remote_path, "remote path"); !checked)
          return error(checked.error().message);
      // Just the last part of the local path is checked. All files pass this loop before the first
      // is delivered, so a bad second name stops the whole delivery.
      if (auto checked = check_remote_name(util::file_name(file.local_path), "file name"); !checked)
        return error(checked.error().message);
    }
    auto location = destination()->deliver_files(delivery);
    if (!location) return error(location.error().message);
    output_.send(Response{Response::Delivered{std::move(*location)}});
  }

  // `load` and `write` read these two messages themselves; one that arrives here belongs to no
  // conversation.
  void on(const Request& request, const Request::ResultSetEnd&) { return refuse(request); }
  void on(const Request& request, const Request::Finish&) { return refuse(request); }

  void reply_ok(const result::Result<void>& done) {
    if (done) {
      output_.send(Response{Response::Ok{}});
    } else {
      error(done.error().message);
    }
  }

  /// The frame held back by `skip_rest_of_set`, else the next one read.
  tl::expected<frame::Frame, frame::FrameError> next_frame() {
    if (!held_) return input_.read_frame();
    frame::Frame frame = std::move(*held_);
    // Moving out of an optional leaves it engaged, so without the reset the same frame would be
    // handed out again.
    held_.reset();
    return frame;
  }

  /// Drops the A frames of a set and its `result_set_end`. Any other
  /// message ends the set too but is a request of its own: it is held back
  /// for the loop, to be answered after the error of the set.
  void skip_rest_of_set() {
    for (;;) {
      auto next = input_.read_frame();
      if (!next) return;  // the loop's next read meets the same failure
      if (const auto* json = std::get_if<frame::Frame::Json>(&next->value)) {
        // Held back rather than handled here, because the caller still has to send the error of
        // the set first.
        if (type_of(json->value) != "result_set_end") held_ = std::move(*next);
        return;
      }
    }
  }

  const PluginMeta& meta_;
  const Handler& handler_;
  Input input_;
  std::optional<frame::Frame> held_;
  Output output_;
  io::ByteSink& errors_;
  bool hello_answered_ = false;
};

}  // namespace

Kind Handler::kind() const {
  if (std::holds_alternative<Source*>(object_)) return Kind::Source;
  if (std::holds_alternative<Format*>(object_)) return Kind::Format;
  return Kind::Destination;
}

// A source has no option fields, so its schema stays empty and each option given is reported. The
// plugin's `validate` sees only options that passed the schema check.
std::vector<std::string> Handler::check(std::string_view plugin_name, const Json& options) const {
  std::vector<options::OptionField> schema;
  if (auto* const* f = std::get_if<Format*>(&object_)) schema = (*f)->options();
  if (auto* const* d = std::get_if<Destination*>(&object_)) schema = (*d)->options();
  auto texts = options::check(kind(), plugin_name, schema, options);
  if (!texts.empty()) return texts;
  if (auto* const* f = std::get_if<Format*>(&object_)) return (*f)->validate(options);
  if (auto* const* d = std::get_if<Destination*>(&object_)) return (*d)->validate(options);
  return {};
}

void serve(const PluginMeta& meta, const Handler& handler) {
  // A write to a closed pipe must be an error value, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  stop::install();
  io::FdSource in(STDIN_FILENO);
  io::FdSink out(STDOUT_FILENO);
  io::FdSink errors(STDERR_FILENO);
  // `std::exit` doesn't destroy the local objects here, and it is what makes `[[noreturn]]` hold.
  std::exit(Loop(meta, handler, in, out, errors).run());
}

void serve_source(const PluginMeta& meta, Source& source) { serve(meta, Handler(source)); }
void serve_format(const PluginMeta& meta, Format& format) { serve(meta, Handler(format)); }
void serve_destination(const PluginMeta& meta, Destination& destination) { serve(meta, Handler(destination)); }

}  // namespace qel_protocol::plugin
