#include "qel-protocol/host/process.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "utf8/utf8.h"

#include "qel-protocol/frame_buffers.h"
#include "qel-protocol/host/channel.h"
#include "qel-protocol/host/child.h"
#include "qel-protocol/io.h"

extern char** environ;

namespace qel_protocol::host {
namespace {

using namespace std::chrono_literals;
using Item = tl::expected<frame::Frame, frame::FrameError>;

// Frames read ahead of the owner. Enough to keep the plugin and the owner
// both busy; more would only hold memory.
constexpr std::size_t kFramesAhead = 4;
// Large frame bodies kept for reuse: those in the channel, the one being
// read and the owner's, so that a steady stream allocates none.
constexpr std::size_t kBodiesKept = kFramesAhead + 2;
constexpr std::size_t kLogTailLines = 20;
// A line longer than this is passed on in pieces, so a plugin writing without
// line feeds can't make the host hold its whole output.
constexpr std::size_t kMaxLogLine = 1 << 20;

constexpr auto kDefaultHandshake = 30s;
constexpr auto kWriteFailedWait = 2s;
constexpr auto kCrashExitWait = 1s;      // 50 polls of 20 ms
// For the stderr thread's last lines: once the child has exited its pipe
// ends as soon as it is drained, which a loaded machine may take a while to
// do; a child still running gets a short look only.
constexpr auto kCrashLogWaitExited = 500ms;
constexpr auto kCrashLogWaitRunning = 50ms;
constexpr auto kCloseReplyWait = 5s;
constexpr auto kCloseExitWait = 5s;      // 250 polls of 20 ms
constexpr auto kDropExitWait = 250ms;    // 25 polls of 10 ms
constexpr auto kDropLogJoinWait = 2s;
// A wait without limit looks this often whether the plugin still runs: a
// child of its own may hold its output open after it has gone, and no end
// of file would ever come.
constexpr auto kExitLook = 200ms;
// After the exit, what the plugin wrote before it may still be on its way.
constexpr auto kExitGrace = 1s;

// The stderr thread's lines, shared with `crashed` and the drop.
struct LogTail {
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::deque<std::string> lines;
  bool finished = false;
  // The sink belongs to the handle's owner; a thread left running past the
  // handle (a grandchild holds the pipe) must not call it any more.
  std::mutex sink_mutex;
  bool sink_enabled = true;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    if (lines.size() == kLogTailLines) lines.pop_front();
    lines.push_back(std::move(line));
  }
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    finished_cv.notify_all();
  }
  bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return finished_cv.wait_for(lock, limit, [&] { return finished; });
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return {lines.begin(), lines.end()};
  }
};

// The plugin's name in messages: its file name, shown as every program of
// qel shows bytes that may not be UTF-8.
std::string file_name_text(const std::filesystem::path& path) { return utf8::lossy(path.filename().string()); }

std::vector<std::string> child_environment(const PluginProcess::Environment& extra) {
  std::vector<std::string> env;
  bool has_interactive = false;
  for (char** entry = environ; entry && *entry; ++entry) {
    env.emplace_back(*entry);
    if (std::strncmp(*entry, "QEL_INTERACTIVE=", 16) == 0) has_interactive = true;
  }
  if (!has_interactive) {
    const bool interactive = ::isatty(STDERR_FILENO) && ::isatty(STDIN_FILENO);
    env.emplace_back(interactive ? "QEL_INTERACTIVE=1" : "QEL_INTERACTIVE=0");
  }
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// Each frame that enters the channel rings `arrivals`, an eventfd, so that
// a write blocked on the child's full input wakes to look at it.
void read_frames(UniqueFd fd, std::shared_ptr<Channel<Item>> frames, std::shared_ptr<UniqueFd> arrivals) {
  io::FdSource source(fd.get());
  io::BufferedReader reader(source);
  frame::BodyPool bodies(kBodiesKept);
  for (;;) {
    Item item = frame::read_frame(reader, &bodies);
    const bool last = !item.has_value();
    if (!frames->send(std::move(item))) break;
    ::eventfd_write(arrivals->get(), 1);
    if (last) break;
  }
  frames->close();
}

void read_log(UniqueFd fd, std::string name, LogSink log, std::shared_ptr<LogTail> tail) {
  const auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
      std::lock_guard lock(tail->sink_mutex);
      if (log && tail->sink_enabled) log(name, line);
    }
    tail->add(std::move(line));
  };
  std::string partial;
  char buffer[io::kBufferSize];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
      partial.append(chunk.substr(0, newline));
      deliver(std::move(partial));
      partial.clear();
      chunk.remove_prefix(newline + 1);
    }
    partial.append(chunk);
    if (partial.size() >= kMaxLogLine) {
      deliver(std::move(partial));
      partial.clear();
    }
  }
  if (!partial.empty()) deliver(std::move(partial));
  fd.reset();
  log = nullptr;
  tail->finish();
}

// "version_mismatch" -> "VersionMismatch".
std::string camel_case(std::string_view tag) {
  std::string out;
  bool upper = true;
  for (char c : tag) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace

struct PluginProcess::State {
  std::string name;
  ChildProcess child;
  UniqueFd input_fd;
  std::unique_ptr<PipeSink> input_sink;
  std::unique_ptr<io::BufferedWriter> input;  // null once closed
  std::shared_ptr<Channel<Item>> frames;
  std::shared_ptr<UniqueFd> arrivals;  // rung by the frame reader, shared with it
  std::optional<Item> pending;
  std::optional<PluginInfo> info;
  frame::BatchEncoder encoder;  // for the batches sent, one allocation for all
  std::shared_ptr<LogTail> log_tail;
  std::thread log_thread;

  explicit State(ChildProcess c) : child(std::move(c)) {}

  void close_input() {
    if (input) (void)input->flush();
    input.reset();
    input_sink.reset();
    input_fd.reset();
  }

  ~State() {
    close_input();
    if (!child.try_wait()) child.wait_exit(kDropExitWait);
    child.kill_and_reap();
    frames->close();  // a reader waiting to hand over a frame stops
    if (log_thread.joinable()) {
      // A grandchild may hold the stderr pipe open; the thread then runs on alone.
      if (log_tail->wait_finished(kDropLogJoinWait)) {
        log_thread.join();
      } else {
        std::lock_guard lock(log_tail->sink_mutex);
        log_tail->sink_enabled = false;
        log_thread.detach();
      }
    }
  }
};

std::chrono::milliseconds handshake_time_limit(const char* value) {
  if (value == nullptr) return kDefaultHandshake;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultHandshake;
  std::uint64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultHandshake;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (ms > (UINT64_MAX - digit) / 10) return kDefaultHandshake;
    ms = ms * 10 + digit;
  }
  // Waits far beyond any run are kept within what the clock can add.
  constexpr std::uint64_t kLongest = 100ULL * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongest)));
}

PluginProcess::PluginProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
PluginProcess::PluginProcess(PluginProcess&&) noexcept = default;
PluginProcess& PluginProcess::operator=(PluginProcess&&) noexcept = default;
PluginProcess::~PluginProcess() = default;

HostResult<PluginProcess> PluginProcess::start(const std::filesystem::path& path, LogSink log) {
  return start_in(path, std::move(log), std::nullopt);
}

HostResult<PluginProcess> PluginProcess::start_in(const std::filesystem::path& path, LogSink log,
                                                  const std::optional<std::filesystem::path>& working_directory) {
  const auto limit = handshake_time_limit(std::getenv("QEL_PLUGIN_HANDSHAKE_TIMEOUT_MS"));
  auto plugin = spawn_in(path, std::move(log), {}, working_directory);
  if (!plugin) return plugin;
  if (auto done = plugin->handshake(PROTOCOL_VERSION, PROTOCOL_VERSION, limit); !done)
    return tl::unexpected(std::move(done.error()));
  return plugin;
}

HostResult<PluginProcess> PluginProcess::spawn_in(const std::filesystem::path& path, LogSink log,
                                                  const Environment& extra,
                                                  const std::optional<std::filesystem::path>& working_directory) {
  std::string name = file_name_text(path);
  // A relative path names a file from our working directory, not the
  // child's: settle it before the child changes directory.
  std::error_code ec;
  const std::filesystem::path program = working_directory ? std::filesystem::absolute(path, ec) : path;
  auto child = ChildProcess::spawn(ec ? path : program, child_environment(extra), working_directory);
  if (!child) return tl::unexpected(HostError::spawn(std::move(name), child.error().message));

  auto state = std::make_unique<State>(std::move(*child));
  state->name = std::move(name);
  state->input_fd = state->child.take_stdin();
  state->input_sink = std::make_unique<PipeSink>(state->input_fd.get());
  state->input = std::make_unique<io::BufferedWriter>(*state->input_sink);
  state->frames = std::make_shared<Channel<Item>>(kFramesAhead);
  state->arrivals = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->arrivals->get() < 0) return tl::unexpected(HostError::spawn(state->name, std::strerror(errno)));
  // Nothing is due from the plugin while we write to it: a frame that comes
  // meanwhile ends the write, or a plugin that stops reading to talk would
  // block on its full output while we block on its full input.
  state->input_sink->interrupt_on(state->arrivals->get(), [frames = state->frames.get()] { return !frames->empty(); });
  std::thread(read_frames, state->child.take_stdout(), state->frames, state->arrivals).detach();
  state->log_tail = std::make_shared<LogTail>();
  state->log_thread = std::thread(read_log, state->child.take_stderr(), state->name, std::move(log), state->log_tail);
  return PluginProcess(std::move(state));
}

HostResult<void> PluginProcess::handshake(std::uint32_t min_version, std::uint32_t max_version,
                                          std::optional<std::chrono::milliseconds> time_limit) {
  if (auto sent = send(msg::Request{msg::Request::Hello{min_version, max_version, std::string(kCoreVersion)}}); !sent)
    return sent;
  auto item = recv(time_limit, "the hello reply");
  if (!item) return tl::unexpected(std::move(item.error()));
  const msg::Response* reply = item->json();
  if (reply) {
    if (const auto* hello = reply->get<msg::Response::Hello>()) {
      if (hello->protocol_version < min_version || hello->protocol_version > max_version)
        return tl::unexpected(HostError::incompatible(name(), min_version, max_version, hello->protocol_version,
                                                      hello->protocol_version));
      state_->info = PluginInfo{hello->name, hello->version, hello->capabilities, hello->protocol_version, hello->kind};
      return {};
    }
    if (const auto* mismatch = reply->get<msg::Response::VersionMismatch>())
      return tl::unexpected(
          HostError::incompatible(name(), min_version, max_version, mismatch->min_version, mismatch->max_version));
    if (const auto* error = reply->get<msg::Response::Error>())
      return tl::unexpected(HostError::plugin(name(), error->message));
  }
  return tl::unexpected(unexpected("a hello reply", *item));
}

HostResult<void> PluginProcess::send(const msg::Request& request) {
  if (!state_->input || !frame::write_json(*state_->input, request)) return tl::unexpected(write_ended());
  return {};
}

HostError PluginProcess::write_ended() {
  if (state_->input_sink && state_->input_sink->interrupted()) return out_of_turn();
  return write_failed();
}

HostError PluginProcess::out_of_turn() {
  // The item stays pending: a refusal is also the answer to what follows.
  if (!state_->pending) {
    Channel<Item>::Status status;
    state_->pending = state_->frames->receive_for(0ms, status);
  }
  const std::optional<Item>& item = state_->pending;
  if (!item || !*item) {
    if (item && item->error().reason == frame::FrameError::Malformed)
      return HostError::protocol(name(), item->error().detail);
    return crashed();
  }
  std::string what = "Arrow data";
  if (const auto* json = std::get_if<frame::Frame::Json>(&(*item)->value)) {
    auto reply = msg::Response::from_json(json->value);
    if (!reply)
      return HostError::protocol(name(), fmt::format("unknown message {}: {}", compact(json->value), reply.error().message));
    // A plugin that refuses a conversation may say so before it has read it all.
    if (const auto* error = reply->get<msg::Response::Error>()) return HostError::plugin(name(), error->message);
    what = fmt::format("`{}`", camel_case(reply->tag()));
  }
  return HostError::protocol(name(), fmt::format("it sent {} where no reply was expected", what));
}

HostResult<Incoming> PluginProcess::decode(frame::Frame frame) {
  if (auto* arrow = std::get_if<frame::Frame::Arrow>(&frame.value)) {
    return Incoming{std::move(arrow->payload)};
  }
  const Json& value = std::get<frame::Frame::Json>(frame.value).value;
  auto reply = msg::Response::from_json(value);
  if (!reply)
    return tl::unexpected(HostError::protocol(name(), fmt::format("unknown message {}: {}", compact(value), reply.error().message)));
  return Incoming{std::move(*reply)};
}

HostResult<Incoming> PluginProcess::recv(std::optional<std::chrono::milliseconds> time_limit,
                                         std::string_view waiting_for) {
  std::optional<Item> item;
  if (state_->pending) {
    item = std::move(state_->pending);
    state_->pending.reset();
  } else if (time_limit) {
    Channel<Item>::Status status;
    item = state_->frames->receive_for(*time_limit, status);
    if (status == Channel<Item>::Status::Timeout) return tl::unexpected(HostError::timeout(name(), std::string(waiting_for)));
  } else {
    item = receive_while_running();
  }
  if (!item) return tl::unexpected(crashed());
  if (!*item) {
    if (item->error().reason == frame::FrameError::Malformed)
      return tl::unexpected(HostError::protocol(name(), std::move(item->error().detail)));
    return tl::unexpected(crashed());
  }
  return decode(std::move(**item));
}

std::optional<Item> PluginProcess::receive_while_running() {
  Channel<Item>::Status status;
  for (;;) {
    auto item = state_->frames->receive_for(kExitLook, status);
    if (status != Channel<Item>::Status::Timeout) return item;
    if (state_->child.try_wait()) break;
  }
  // Gone: take what it sent before, then give up on the pipe.
  auto item = state_->frames->receive_for(kExitGrace, status);
  if (status != Channel<Item>::Status::Timeout) return item;
  return std::nullopt;
}

HostResult<msg::Response> PluginProcess::recv_json(std::string_view expected) {
  auto item = recv(std::nullopt, expected);
  if (!item) return tl::unexpected(std::move(item.error()));
  const msg::Response* reply = item->json();
  if (!reply) return tl::unexpected(unexpected(expected, *item));
  if (const auto* error = reply->get<msg::Response::Error>())
    return tl::unexpected(HostError::plugin(name(), error->message));
  return std::move(*reply);
}

HostResult<void> PluginProcess::call_ok(const msg::Request& request, std::string_view expected) {
  if (auto sent = send(request); !sent) return sent;
  auto reply = recv_json(expected);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  if (!reply->get<msg::Response::Ok>()) return tl::unexpected(unexpected(expected, Incoming{std::move(*reply)}));
  return {};
}

HostError PluginProcess::write_failed() {
  // A plugin that refuses a request may answer `error` and stop reading; that
  // answer explains the failed write better than a broken pipe.
  Channel<Item>::Status status;
  auto item = state_->frames->receive_for(kWriteFailedWait, status);
  if (item && *item) {
    if (const auto* json = std::get_if<frame::Frame::Json>(&(*item)->value)) {
      if (auto reply = msg::Response::from_json(json->value)) {
        if (const auto* error = reply->get<msg::Response::Error>()) return HostError::plugin(name(), error->message);
      }
    }
  }
  return crashed();
}

HostError PluginProcess::crashed() {
  const bool exited = state_->child.wait_exit(kCrashExitWait);
  state_->log_tail->wait_finished(exited ? kCrashLogWaitExited : kCrashLogWaitRunning);
  return HostError::crashed(name(), state_->child.status_text(), state_->log_tail->copy());
}

HostError PluginProcess::unexpected(std::string_view expected, const Incoming& item) const {
  std::string found = item.arrow() ? "Arrow data" : fmt::format("`{}`", camel_case(item.json()->tag()));
  return HostError::unexpected(name(), std::move(found), std::string(expected));
}

bool PluginProcess::has(std::string_view capability) const {
  if (!state_->info) return false;
  const auto& list = state_->info->capabilities;
  return std::find(list.begin(), list.end(), capability) != list.end();
}

const PluginInfo& PluginProcess::info() const { return *state_->info; }

const std::string& PluginProcess::name() const { return state_->name; }

HostResult<void> PluginProcess::send_batch(const columnar::RecordBatch& batch) {
  // Nothing is due from the plugin while it is sent rows. A plugin that
  // refused the conversation has answered `error` already, and its message
  // beats the broken pipe that writing on would meet; anything else ends
  // the conversation as a breach of the protocol.
  if (state_->pending || !state_->frames->empty()) return tl::unexpected(out_of_turn());
  auto payload = state_->encoder.encode(batch);
  if (!payload) return tl::unexpected(HostError::invalid_arrow(name(), payload.error().message));
  if (!state_->input || !frame::write_arrow(*state_->input, *payload)) return tl::unexpected(write_ended());
  return {};
}

HostResult<void> PluginProcess::send_stream(std::span<const std::span<const std::byte>> pieces) {
  if (state_->pending || !state_->frames->empty()) return tl::unexpected(out_of_turn());
  if (!state_->input || !frame::write_mapped_arrow(*state_->input, pieces)) return tl::unexpected(write_ended());
  return {};
}

void PluginProcess::close() {
  if (!state_) return;
  (void)send(msg::Request{msg::Request::Close{}});  // a failed write has had its look for an error reply
  (void)recv(kCloseReplyWait, "the close reply");
  state_->close_input();
  if (!state_->child.wait_exit(kCloseExitWait)) state_->child.kill_and_reap();
  state_.reset();
}

}  // namespace qel_protocol::host
