/*
 * Reads the algorithm name at the start of a binary SSH key blob and formats the blob's
 * fingerprint.
 */
#include "plugins/destination-sftp/wire.h"

#include <cstdint>

#include "codec/base64.h"
#include "codec/digest.h"


namespace destination_sftp::wire {

std::optional<std::string> key_type(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i])); };
  // Big-endian: 00 00 00 0b is 11, the length of "ssh-ed25519".
  const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Subtracting can't wrap, as the size is at least 4; length + 4 could.
  if (length == 0 || length > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, length));
}

std::string fingerprint(std::string_view blob) {
  std::string text = codec::base64::encode(codec::digest::sha256(blob));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

}  // namespace destination_sftp::wire
