#pragma once
// The run's progress bar on standard error: a spinner, a 28-cell bar, the
// position and a message, redrawn every 100 ms by a thread of its own. Whoever
// writes to the terminal hides it first and shows it again after.
//
//   auto bar = ProgressBar::start(console.err, 3, true);
//   bar->set_message("sales [monthly]");
//   bar->hide(); write(...); bar->show();
//   bar->inc();
//   bar->finish_and_clear();
//
// Thread-safe; shared between the printer and a prompt through shared_ptr.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qel_cli::output {

class ProgressBar {
 public:
  /// Without `utf8` the spinner, cells and message are drawn in ASCII.
  static std::shared_ptr<ProgressBar> start(int fd, std::uint64_t length, bool color, bool utf8);
  ProgressBar(int fd, std::uint64_t length, bool color, bool utf8);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  /// Masked and with control characters shown, as the console lines are.
  void set_message(std::string message);
  void inc();
  /// Clears the bar until the matching `show`; nests.
  void hide();
  void show();
  /// Stops the ticker and clears the bar for good.
  void finish_and_clear();

  std::uint64_t position() const;
  std::string message() const;

  /// The bar's text for a terminal `width` columns wide, never wider: the
  /// cells give way to a narrow terminal, the message is cut.
  std::string render(std::size_t width) const;

 private:
  void tick();
  void draw_locked();
  void clear_locked();

  const int fd_;
  const std::uint64_t length_;
  const bool color_;
  const bool utf8_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t position_ = 0;
  std::string message_;
  std::size_t frame_ = 0;
  int hidden_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  std::thread ticker_;
};

}  // namespace qel_cli::output
