/*
 * Draws a one-line progress bar in place on a descriptor. A ticker thread redraws it about every
 * 100 ms from fields that the other threads change under the same mutex. hide() and show() keep a
 * count, and the bar is drawn only while that count is zero. finish_and_clear() ends the ticker
 * and wipes the line; the destructor calls it too, so the thread never outlives the object.
 */
#include "qel-cli/output/progress.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "qel-cli/output/console.h"
#include "qel-cli/output/layout.h"
#include "qel-core/secrets.h"

namespace qel_cli::output {

namespace {

constexpr std::size_t kCells = 28;
constexpr std::array<std::string_view, 10> kSpinner = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                       "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::array<std::string_view, 4> kAsciiSpinner = {"|", "/", "-", "\\"};

/// Done, in progress, to do.
struct Cells {
  std::string_view done, current, todo;
};
constexpr Cells kBlocks{"█", "▉", "░"};
constexpr Cells kAsciiCells{"#", ">", "-"};
// Back to the first column, then erase the whole line, so a shorter redraw leaves no remains.
constexpr std::string_view kClear = "\r\x1b[2K";

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

/// The first `n` characters of `text`.
std::string_view head(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and aren't counted, so the cut never splits
    // one: the first 2 characters of "a→b" are its first 4 bytes.
    if ((text[i] & 0xC0) != 0x80 && chars++ == n) return text.substr(0, i);
  }
  return text;
}

}  // namespace

std::shared_ptr<ProgressBar> ProgressBar::start(int fd, std::uint64_t length, bool color, bool utf8) {
  return std::make_shared<ProgressBar>(fd, length, color, utf8);
}

// The thread starts inside the initialiser list and uses the other fields at once, so ticker_ must
// stay the last member declared.
ProgressBar::ProgressBar(int fd, std::uint64_t length, bool color, bool utf8)
    : fd_(fd), length_(length), color_(color), utf8_(utf8), ticker_([this] { tick(); }) {}

ProgressBar::~ProgressBar() { finish_and_clear(); }

void ProgressBar::tick() {
  std::unique_lock lock(mutex_);
  while (!finished_) {
    if (hidden_ == 0) draw_locked();
    ++frame_;
    // Gives up the mutex while waiting. An early wake-up does no harm: the loop looks at finished_
    // again or draws a frame sooner.
    wake_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void ProgressBar::set_message(std::string message) {
  // Masking comes first, as escaping could change a secret so that it is no longer recognised.
  auto masked = escape_controls(qel_core::secrets::mask(std::move(message)), false);
  if (!utf8_) masked = ascii_marks(masked);
  const std::lock_guard lock(mutex_);
  message_ = std::move(masked);
}

void ProgressBar::inc() {
  const std::lock_guard lock(mutex_);
  // The cap keeps render() from counting more full cells than there are.
  position_ = std::min(position_ + 1, length_);
}

void ProgressBar::hide() {
  const std::lock_guard lock(mutex_);
  if (hidden_++ == 0 && drawn_) clear_locked();
}

void ProgressBar::show() {
  const std::lock_guard lock(mutex_);
  if (hidden_ > 0 && --hidden_ == 0 && !finished_) draw_locked();
}

void ProgressBar::finish_and_clear() {
  {
    const std::lock_guard lock(mutex_);
    if (!finished_) {
      finished_ = true;
      if (drawn_) clear_locked();
    }
  }
  wake_.notify_all();
  // The mutex is free by now, which the ticker needs to see finished_ and leave its loop. A thread
  // can't join itself, hence the id check.
  if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
}

std::uint64_t ProgressBar::position() const {
  const std::lock_guard lock(mutex_);
  return position_;
}

std::string ProgressBar::message() const {
  const std::lock_guard lock(mutex_);
  return message_;
}

// Takes no lock, because draw_locked() calls it with the mutex already held.
std::string ProgressBar::render(std::size_t width) const {
  const auto count = fmt::format("{}/{}", position_, length_);
  const auto spinner = utf8_ ? kSpinner[frame_ % kSpinner.size()] : kAsciiSpinner[frame_ % kAsciiSpinner.size()];
  // spinner, space, brackets around the cells, space, count, space
  const auto fixed = 1 + 1 + 2 + 1 + char_count(count) + 1;
  // For "1/3" the fixed part is 9 columns, so below 10 only the count is left.
  if (width < fixed + 1) return std::string(head(count, width));
  const auto cells = std::min(kCells, width - fixed);
  const auto& look = utf8_ ? kBlocks : kAsciiCells;
  // At 1 of 3 with 28 cells, 9 are full, one is in progress and 18 are to do. A length of zero
  // counts as complete, which also avoids the division.
  const auto full = length_ == 0 ? cells : static_cast<std::size_t>(position_ * cells / length_);
  std::string done = repeat(look.done, full);
  std::string todo;
  if (full < cells) todo = std::string(position_ > 0 ? look.current : look.todo) + repeat(look.todo, cells - full - 1);
  const auto message = head(message_, width - fixed - cells);
  if (!color_) return fmt::format("{} [{}{}] {} {}", spinner, done, todo, count, message);
  return fmt::format("\x1b[32m{}\x1b[0m [\x1b[32m{}\x1b[0m\x1b[2m{}\x1b[0m] {} {}", spinner, done,
                     todo, count, message);
}

void ProgressBar::draw_locked() {
  // One column short of the width, so the terminal never wraps the line.
  const auto width = terminal_width(fd_);
  write_fd(fd_, fmt::format("{}{}", kClear, render(width > 1 ? width - 1 : width)));
  drawn_ = true;
}

void ProgressBar::clear_locked() {
  write_fd(fd_, kClear);
  drawn_ = false;
}

}  // namespace qel_cli::output
