#pragma once
// The FTP control connection: commands out, numbered replies back, and
// the switch to TLS (AUTH TLS, PBSZ 0, PROT P).
//
//   auto control = control::Control::connect("ftp.example.com", 21, stream::kIdleLimit);
//   auto reply = control->command("TYPE I");     // reply->code == 200
//   if (reply->code != 200) return fail(reply->text);

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/destination-ftp/stream.h"
#include "plugins/destination-ftp/tls.h"
#include "result/result.h"

namespace destination_ftp::control {

struct Reply {
  int code = 0;
  std::string text;  // the last line, as the server wrote it: "550 Permission denied."
};

class Control {
 public:
  /// Resolves the host and tries its addresses in order until one
  /// connects and greets with 220. Fails with "can't resolve {}: {}",
  /// "can't resolve {}", or "can't connect to {}:{}: {}" (the last error).
  /// Waits on the server give up after `idle_limit` without progress.
  [[nodiscard]] static result::Result<Control> connect(const std::string& host, std::uint16_t port,
                                                       std::chrono::milliseconds idle_limit);

  /// Sends one command and reads its reply.
  [[nodiscard]] result::Result<Reply> command(std::string_view line);
  /// Reads the next reply (multi-line replies whole).
  [[nodiscard]] result::Result<Reply> reply();

  /// AUTH TLS, the handshake (with `host` as the server's name), PBSZ 0
  /// and PROT P; fails with the first problem's text.
  [[nodiscard]] result::Result<void> start_tls(const tls::Config& config, const std::string& host);

  stream::Stream& stream() { return stream_; }

 private:
  explicit Control(stream::Stream stream) : stream_(std::move(stream)) {}
  [[nodiscard]] result::Result<std::string> line();

  stream::Stream stream_;
  std::string buffer_;
};

}  // namespace destination_ftp::control
