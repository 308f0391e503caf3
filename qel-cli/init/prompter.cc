#include "qel-cli/init/prompter.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "qel-cli/output/console.h"
#include "qel-cli/output/prompt_input.h"
#include "utf8/utf8.h"

namespace qel_cli::init {
namespace {

/// A piece that reads as an unsigned decimal number: one leading "+"
/// allowed, none for a lone sign or a value past 64 bits.
std::optional<std::uint64_t> number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.front() < '0' || piece.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The terminal's settings from before the echo went off, for the handler
// below: set while an `EchoOff` lives.
volatile sig_atomic_t g_echo_terminal = -1;
termios g_echo_saved{};

// SIGQUIT (Ctrl-\) and SIGHUP end the program without a way back to the
// destructor: the terminal gets its echo back first, then the signal does
// what it would have done.
void restore_then_end(int signal) {
  if (g_echo_terminal >= 0) ::tcsetattr(g_echo_terminal, TCSANOW, &g_echo_saved);
  ::raise(signal);  // the handler was reset on entry
}

/// Turns the terminal's echo off for its lifetime, and back on however the
/// program ends meanwhile: SIGINT and SIGTERM end the read (and so this),
/// SIGQUIT and SIGHUP are caught here.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) {
      fd_ = -1;
      return;
    }
    g_echo_saved = saved_;
    g_echo_terminal = fd_;
    struct sigaction restore {};
    restore.sa_handler = restore_then_end;
    restore.sa_flags = SA_RESETHAND;
    sigemptyset(&restore.sa_mask);
    // A signal the program runs ignoring (under nohup, say) stays ignored.
    for (auto [signal, old] : {std::pair{SIGQUIT, &old_quit_}, std::pair{SIGHUP, &old_hangup_}}) {
      if (::sigaction(signal, nullptr, old) == 0 && old->sa_handler != SIG_IGN) ::sigaction(signal, &restore, nullptr);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) end();
  }
  ~EchoOff() { end(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void end() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
    ::sigaction(SIGHUP, &old_hangup_, nullptr);
    g_echo_terminal = -1;
    fd_ = -1;
  }

  int fd_;
  termios saved_{};
  struct sigaction old_quit_ {};
  struct sigaction old_hangup_ {};
};

}  // namespace

void Prompter::say(std::string_view text) const { output::write_fd(err_, text); }

result::Result<std::string> Prompter::read(const std::optional<std::string>& fallback) {
  // Questions are written unbuffered, so there is nothing left to flush.
  std::string line;
  if (ended_ || !std::getline(in_, line)) {
    // SIGINT or SIGTERM ends the input: setup stops here, fallbacks or not.
    if (auto why = output::interruption()) return result::fail("{}", *why);
    if (!ended_ && in_.bad()) return result::fail("can't read standard input");
    ended_ = true;
    if (fallback) return *fallback;
    return result::fail("input ended before setup finished");
  }
  const auto answer = utf8::trim_ascii_space(line);
  if (answer.empty()) return fallback.value_or("");
  return std::string(answer);
}

result::Result<std::string> Prompter::answer(std::string_view prompt,
                                             const std::optional<std::string>& fallback,
                                             bool secret) {
  const EchoOff quiet(secret ? terminal_ : -1);
  say(prompt);
  return read(fallback);
}

result::Result<std::string> Prompter::ask(std::string_view label,
                                          const std::optional<std::string>& fallback) {
  say(fallback && !fallback->empty() ? fmt::format("{} [{}]: ", label, *fallback)
                                     : fmt::format("{}: ", label));
  return read(fallback);
}

result::Result<std::vector<const IndexPlugin*>> Prompter::pick(
    std::string_view label, const std::vector<const IndexPlugin*>& items, bool many) {
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    list += fmt::format("  {}) {:<18} {}\n", i + 1, items[i]->name, items[i]->description);
  }
  say(list);
  for (;;) {
    say(fmt::format("{}: ", label));
    auto answer = read(many ? std::optional<std::string>("") : std::nullopt);
    if (!answer) return tl::unexpected(answer.error());
    if (many && answer->empty()) return std::vector<const IndexPlugin*>{};

    std::vector<const IndexPlugin*> picked;
    bool invalid = false;
    std::string_view rest = *answer;
    while (!invalid) {
      const auto comma = rest.find(',');
      const auto piece = utf8::trim_ascii_space(rest.substr(0, comma));
      if (!piece.empty()) {
        const IndexPlugin* item = nullptr;
        if (const auto n = number(piece); n && *n >= 1 && *n <= items.size()) {
          item = items[*n - 1];
        } else {
          for (const auto* candidate : items) {
            if (candidate->name == piece) {
              item = candidate;
              break;
            }
          }
        }
        if (item == nullptr) invalid = true;
        else picked.push_back(item);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!invalid && !picked.empty() && (many || picked.size() == 1)) return picked;
    say("Please choose from the list.\n");
  }
}

}  // namespace qel_cli::init
