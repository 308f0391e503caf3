#include "plugins/destination-email/header.h"

#include <cstring>

#include "codec/base64.h"
#include "qel-protocol/util.h"

namespace destination_email::header {
namespace {

constexpr std::size_t kFoldAt = 78;
// Raw bytes per encoded word: 45 bytes are 60 base64 characters, and
// "=?UTF-8?B?" + 60 + "?=" stays within the 75 an encoded word may take.
constexpr std::size_t kWordBytes = 45;

bool is_printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// CR and LF (and runs of them) become one space: nothing a value holds may
// start a header line of its own.
std::string one_line(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' || value[i] == '\n') {
      while (i + 1 < value.size() && (value[i + 1] == '\r' || value[i + 1] == '\n')) ++i;
      out += ' ';
    } else {
      out += value[i];
    }
  }
  return out;
}

// Encoded words for `text`, split between UTF-8 characters, joined by
// folding white space (which decoders drop between encoded words).
std::string encoded_words(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kWordBytes);
    // Back up to the start of a character so none is split across words.
    while (end < text.size() && end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + codec::base64::encode(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

// Folds an ASCII value at spaces so lines stay near 78 characters; a word
// longer than that stays whole (lines may reach 998).
std::string folded(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ":";
  std::size_t line = out.size();
  std::size_t start = 0;
  while (start <= value.size()) {
    auto space = value.find(' ', start);
    if (space == std::string_view::npos) space = value.size();
    const auto word = value.substr(start, space - start);
    if (line + 1 + word.size() > kFoldAt && line > name.size() + 1) {
      out += "\r\n";
      line = 0;
    }
    out += ' ';
    out += word;
    line += 1 + word.size();
    start = space + 1;
  }
  return out + "\r\n";
}

bool is_atext_phrase(std::string_view text) {
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~ ", c) != nullptr);
    if (!plain) return false;
  }
  return text.find("=?") == std::string_view::npos;
}

std::string display_name(std::string_view name) {
  const auto line = one_line(name);
  if (is_printable_ascii(line) && line.find("=?") == std::string::npos) {
    return is_atext_phrase(line) ? line : quoted_ascii(line);
  }
  return encoded_words(line);
}

}  // namespace

std::string unstructured(std::string_view name, std::string_view value) {
  const auto line = one_line(value);
  // "=?" in plain text would read as an encoded word to a decoder.
  if (is_printable_ascii(line) && line.find("=?") == std::string::npos && line.size() < 900) {
    return folded(name, line);
  }
  return std::string(name) + ": " + encoded_words(line) + "\r\n";
}

std::string mailboxes(std::string_view name, const std::vector<mailbox::Mailbox>& boxes) {
  std::string out = std::string(name) + ":";
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (i > 0) out += ",\r\n";
    out += ' ';
    const auto& box = boxes[i];
    out += box.name.empty() ? box.address : display_name(box.name) + " <" + box.address + ">";
  }
  return out + "\r\n";
}

std::string quoted_ascii(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // One "_" per character, not per byte.
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) ++i;
      out += '_';
    } else if (c < 0x20 || c == 0x7f) {
      out += '_';
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string filename_parameters(std::string_view file_name) {
  // Control characters have no place in a file name a mail client shows.
  std::string name(file_name);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  // The encoded name first: readers that take the first of the two (Python's
  // email package) then get the real name, and RFC 2231 readers prefer it anyway.
  std::string out;
  if (!is_printable_ascii(name)) out += ";\r\n filename*=UTF-8''" + qel_protocol::util::percent_encode(name, false);
  return out + ";\r\n filename=" + quoted_ascii(name);
}

}  // namespace destination_email::header
