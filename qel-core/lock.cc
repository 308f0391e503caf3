/*
 * Turns the text of qel.lock into a Lock and back. Lock::load reads the bytes and Lock::parse has
 * them made into a YAML tree, which Reader walks from lock through section down to locked, package
 * and checksums; the first error stops the walk and gains its path on the way up. Lock::text
 * writes the sections in a fixed order, with scalar quoting what would read back differently, and
 * Lock::save puts that text in place by a rename. Checksums holds a sum without a platform under
 * the empty key, and the rest of the code tells the two forms apart by that key.
 */
#include "qel-core/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qel-core/diag.h"
#include "qel-core/yaml.h"
#include "utf8/utf8.h"

namespace qel_core::lock {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && utf8::ascii_lower(a) == utf8::ascii_lower(b);
}

}  // namespace

// The empty key marks a sum whose platform is not known. Sums are stored in lowercase, so equal
// locks compare and print alike.
Checksums Checksums::legacy_only(std::string_view sum) {
  Checksums out;
  out.entries_.emplace("", utf8::ascii_lower(sum));
  return out;
}

void Checksums::insert(std::string platform, std::string_view sum) {
  // A sum for a named platform replaces the one without a platform: {"": "abc"} becomes
  // {"macos-x86_64": "def"} after inserting "DEF". A sum already held for the same platform is
  // overwritten, unlike in merge.
  entries_.erase("");
  entries_[std::move(platform)] = utf8::ascii_lower(sum);
}

void Checksums::merge(const Checksums& other) {
  for (const auto& [platform, sum] : other.entries_) {
    // emplace leaves an existing platform alone, so the receiver's sums win: {a: 9} merged with
    // {a: 1, b: 2} gives {a: 9, b: 2}. The other side's sum without a platform is not taken over.
    if (!platform.empty()) entries_.emplace(platform, sum);
  }
}

bool Checksums::contains(std::string_view sum) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
    // A sum under the empty key does not count as a match, even when the digits are equal, because
    // nothing says which platform it belongs to.
    return !entry.first.empty() && equal_ignoring_case(entry.second, sum);
  });
}

// ---- reading ----

struct Reader {
  using Fields = std::map<std::string_view, const yaml::Value*>;

  /// The known keys of a record, each at most once; others are ignored.
  static result::Result<Fields> record(const yaml::Value& value, std::string_view what,
                                       std::initializer_list<std::string_view> keys) {
    const yaml::Mapping* map = value.untag().as_map();
    if (!map) return result::fail("invalid type: {}, expected {}", yaml::found(value), what);
    Fields fields;
    for (const auto& entry : *map) {
      const std::string* key = yaml::key_text(entry);
      // A key that is not text is passed over like an unknown name, so extra fields don't stop a
      // file from being read.
      if (!key) continue;
      auto known = std::find(keys.begin(), keys.end(), *key);
      if (known == keys.end()) continue;
      // The map key is a view of the caller's literal in keys, not of the file's text. The value
      // pointers lead into the YAML tree, so the tree has to outlive the Fields.
      if (!fields.emplace(*known, &entry.value).second) return result::fail("duplicate field `{}`", *key);
    }
    return fields;
  }

  // Checks presence only. A field that is there but null passes, and is refused later by the
  // function that reads its type.
  static result::Result<const yaml::Value*> required(const Fields& fields, std::string_view key) {
    auto it = fields.find(key);
    if (it == fields.end()) return result::fail("missing field `{}`", key);
    return it->second;
  }

  // Nothing is converted: an unquoted 1.0 is a number in YAML and is refused here, which is why
  // scalar puts quotes around such texts when writing.
  static result::Result<std::string> text(const yaml::Value& value) {
    if (const std::string* s = value.untag().as_string()) return *s;
    return result::fail("invalid type: {}, expected a string", yaml::found(value));
  }

  /// A map of name to record; a missing or null section is empty.
  template <class T, class Read>
  static result::Result<void> section(const Fields& fields, std::string_view key, std::map<std::string, T>& out,
                                      Read read) {
    auto it = fields.find(key);
    if (it == fields.end() || it->second->untag().is_null()) return {};
    const yaml::Mapping* map = it->second->untag().as_map();
    if (!map) return result::fail("{}: invalid type: {}, expected a map", key, yaml::found(*it->second));
    for (const auto& entry : *map) {
      const std::string* name = yaml::key_text(entry);
      if (!name) return result::fail("{}: invalid type: a key that is not a string, expected a string", key);
      auto value = read(entry.value);
      // The section and entry names go in front of the inner message, giving for example
      // "sources.pg: missing field `sha256`"; Lock::parse then adds the file name.
      if (!value) return result::fail("{}.{}: {}", key, *name, value.error().message);
      out.insert_or_assign(*name, std::move(*value));
    }
    return {};
  }

  static result::Result<Checksums> checksums(const yaml::Value& value) {
    const yaml::Value& v = value.untag();
    Checksums out;
    // A single text is the form without a platform; a map, even an empty one, is the form by
    // platform.
    if (const std::string* s = v.as_string()) return Checksums::legacy_only(*s);
    const yaml::Mapping* map = v.as_map();
    // A hand-edited checksum of digits only reads as a YAML number: say so
    // and which key, so the fix (quotes) is plain.
    if (!map) {
      return result::fail("`sha256` must be a text (a checksum in quotes) or a map of platform to checksum, not {}",
                          yaml::found(value));
    }
    for (const auto& entry : *map) {
      const std::string* platform = yaml::key_text(entry);
      if (!platform) return result::fail("`sha256` must map platform names to checksums, not {}", yaml::found(entry.key));
      const std::string* sum = entry.value.untag().as_string();
      if (!sum) {
        return result::fail("`sha256.{}` must be a text (a checksum in quotes), not {}", *platform,
                            yaml::found(entry.value));
      }
      // Stored directly rather than through insert, which would erase an entry under an empty
      // platform name as soon as the next one arrived.
      out.entries_.insert_or_assign(*platform, utf8::ascii_lower(*sum));
    }
    return out;
  }

  static result::Result<Locked> locked(const yaml::Value& value) {
    auto fields = record(value, "struct Locked", {"version", "sha256", "from"});
    if (!fields) return tl::unexpected(fields.error());
    // Both fields are looked up before either is interpreted, so an entry with a malformed version
    // and no sha256 is reported for the missing field.
    auto version_value = required(*fields, "version");
    if (!version_value) return tl::unexpected(version_value.error());
    auto sha_value = required(*fields, "sha256");
    if (!sha_value) return tl::unexpected(sha_value.error());
    auto version_text = text(**version_value);
    if (!version_text) return tl::unexpected(version_text.error());
    auto version = semver::Version::parse(*version_text);
    if (!version) return tl::unexpected(version.error());
    auto sums = checksums(**sha_value);
    if (!sums) return tl::unexpected(sums.error());
    Locked out{std::move(*version), std::move(*sums), std::nullopt};
    // A null `from` counts as absent, and the writer leaves the key out in both cases.
    if (auto from = fields->find("from"); from != fields->end() && !from->second->untag().is_null()) {
      auto from_text = text(*from->second);
      if (!from_text) return tl::unexpected(from_text.error());
      out.from = std::move(*from_text);
    }
    return out;
  }

  static result::Result<LockedPackage> package(const yaml::Value& value) {
    auto fields = record(value, "struct LockedPackage", {"git", "revision", "commit"});
    if (!fields) return tl::unexpected(fields.error());
    LockedPackage out;
    // Each key is paired with the member of out that receives it. The order of the pairs decides
    // which missing field is reported first.
    for (auto [key, slot] : {std::pair{"git", &out.git}, {"revision", &out.revision}, {"commit", &out.commit}}) {
      auto v = required(*fields, key);
      if (!v) return tl::unexpected(v.error());
      auto t = text(**v);
      if (!t) return tl::unexpected(t.error());
      *slot = std::move(*t);
    }
    return out;
  }

  static result::Result<Lock> lock(const yaml::Value& value) {
    auto fields = record(value, "struct Lock", {"sources", "formats", "destinations", "packages", "local"});
    if (!fields) return tl::unexpected(fields.error());
    Lock out;
    // The three plugin sections have the same record shape, so one loop fills them through
    // pointers to the maps in out. A section the file lacks leaves its map empty.
    for (auto [key, map] : {std::pair{"sources", &out.sources},
                            {"formats", &out.formats},
                            {"destinations", &out.destinations}}) {
      if (auto ok = section(*fields, key, *map, locked); !ok) return tl::unexpected(ok.error());
    }
    if (auto ok = section(*fields, "packages", out.packages, package); !ok) return tl::unexpected(ok.error());
    if (auto ok = section(*fields, "local", out.local, text); !ok) return tl::unexpected(ok.error());
    return out;
  }
};

result::Result<Lock> Lock::parse(std::string_view text) {
  // YAML allows no NUL character; the parser would not stop at it.
  if (text.find('\0') != std::string_view::npos) return result::fail("qel.lock: the file holds a NUL character");
  diag::Diagnostics diags;
  auto file = yaml::YamlFile::parse(std::string(text), "qel.lock", diags);
  if (!file) {
    // Relies on the parser having recorded at least one entry whenever it fails; front() on an
    // empty list is undefined.
    const auto& first = diags.items.front();
    if (first.line) return result::fail("qel.lock: {} at line {}", first.message, *first.line);
    return result::fail("qel.lock: {}", first.message);
  }
  // Only comments and blank space: no document at all.
  bool content = false;
  // The value tree doesn't tell this case apart, so the text itself is scanned: a line counts as
  // content when its first character other than blanks is not '#'. The '\r' in the blank set keeps
  // the empty lines of a CRLF file from counting. An empty lock is written with "{}" to pass this
  // check.
  std::istringstream lines(file->text);
  for (std::string line; std::getline(lines, line);) {
    auto first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] != '#') content = true;
  }
  if (!content) return result::fail("qel.lock: the file holds no YAML document");
  auto lock = Reader::lock(file->value);
  if (!lock) return result::fail("qel.lock: {}", lock.error().message);
  return lock;
}

result::Result<Lock> Lock::load(const std::filesystem::path& root) {
  const auto path = root / "qel.lock";
  // O_CLOEXEC keeps the descriptor out of programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A project without a lock file has an empty lock. Other failures to open are errors, so an
    // unreadable file is not mistaken for a missing one.
    if (errno == ENOENT) return Lock{};
    return result::fail("qel.lock: {}", std::strerror(errno));
  }
  std::string text;
  char chunk[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  // Saved at once, since close may change errno. On Linux a directory opens for reading without
  // complaint and fails only at the read, so the check on n matters as much as the one on fd.
  const int error = errno;
  ::close(fd);
  if (n < 0) return result::fail("qel.lock: {}", std::strerror(error));
  return parse(text);
}

// ---- writing ----

namespace {

/// A scalar as YAML text: plain when it reads back as the same string,
/// else quoted: single quotes, or JSON's double-quoted form (which YAML
/// reads) when it holds line breaks or other control characters.
std::string scalar(std::string_view value) {
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast every non-ASCII
    // character would count as a control character.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // The arguments ask for one line, non-ASCII text left as it is, and invalid UTF-8 replaced,
  // where the default handler would throw.
  if (control) return nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!value.empty() && value.find_first_of("'\"") == std::string_view::npos) {
    diag::Diagnostics ignored;
    // The YAML parser itself decides whether quotes are needed. "1.0" comes back as a number and
    // "x # y" as the shorter "x", so both end up quoted; a value that breaks the parse does too,
    // and its diagnostics are dropped.
    auto back = yaml::YamlFile::parse(fmt::format("k: {}\n", value), "", ignored);
    if (back) {
      const yaml::Value* v = back->value.get("k");
      if (v && !v->is_tagged() && v->as_string() && *v->as_string() == value) return std::string(value);
    }
  }
  std::string out = "'";
  for (char c : value) {
    // Inside single quotes a quote is written twice: it's becomes 'it''s'. Control characters were
    // dealt with above, so the result stays on one line.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

void write_locked(std::string& out, const std::map<std::string, Locked>& section) {
  for (const auto& [name, locked] : section) {
    out += fmt::format("  {}:\n", scalar(name));
    out += fmt::format("    version: {}\n", scalar(locked.version.to_string()));
    if (locked.sha256.legacy_only()) {
      out += fmt::format("    sha256: {}\n", scalar(locked.sha256.entries().at("")));
    } else if (locked.sha256.entries().empty()) {
      // A bare "sha256:" would read back as null, which Reader::checksums refuses, so the empty
      // map is spelled out.
      out += "    sha256: {}\n";
    } else {
      out += "    sha256:\n";
      for (const auto& [platform, sum] : locked.sha256.entries())
        out += fmt::format("      {}: {}\n", scalar(platform), scalar(sum));
    }
    if (locked.from) out += fmt::format("    from: {}\n", scalar(*locked.from));
  }
}

}  // namespace

std::string Lock::text() const {
  std::string out = fmt::format("{}\n", kHeader);
  // Marks the end of the header, so the last step can tell whether any section was written. The
  // maps iterate in key order, so equal locks give identical text.
  const std::size_t start = out.size();
  for (auto [key, map] : {std::pair{"sources", &sources}, {"formats", &formats}, {"destinations", &destinations}}) {
    if (map->empty()) continue;
    out += fmt::format("{}:\n", key);
    write_locked(out, *map);
  }
  if (!packages.empty()) {
    out += "packages:\n";
    for (const auto& [name, package] : packages) {
      out += fmt::format("  {}:\n", scalar(name));
      out += fmt::format("    git: {}\n", scalar(package.git));
      out += fmt::format("    revision: {}\n", scalar(package.revision));
      out += fmt::format("    commit: {}\n", scalar(package.commit));
    }
  }
  if (!local.empty()) {
    out += "local:\n";
    for (const auto& [key, path] : local) out += fmt::format("  {}: {}\n", scalar(key), scalar(path));
  }
  if (out.size() == start) out += "{}\n";
  return out;
}

result::Result<void> Lock::save(const std::filesystem::path& root) const {
  const auto path = root / "qel.lock";
  // The temporary file sits in the same directory because a rename works only within one file
  // system. The process id keeps two processes that save at once from writing to the same
  // temporary file.
  const auto temporary = root / fmt::format(".qel.lock.{}.tmp", ::getpid());
  const std::string content = text();
  {
    // The inner block closes the stream before the rename below. Flushing inside it brings a late
    // write error to light while the old lock file is still untouched.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (out) out.flush();
    if (!out) {
      // Taken before the clean-up, which may overwrite errno.
      const std::string reason = std::strerror(errno);
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return result::fail("qel.lock: {}", reason);
    }
  }
  std::error_code error;
  // On POSIX the rename replaces an existing file in one step, so a reader finds either the old
  // text or the new one, not a half-written file.
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return result::fail("qel.lock: {}", error.message());
  }
  return {};
}

std::map<std::string, Locked>& Lock::section(Kind kind) {
  switch (kind) {
    case Kind::Source: return sources;
    case Kind::Format: return formats;
    case Kind::Destination: return destinations;
  }
  // Reached only when kind holds a value outside the enumerators.
  return sources;
}

const std::map<std::string, Locked>& Lock::section(Kind kind) const {
  // The cast is sound because the other overload just picks a member and changes nothing; the
  // result becomes const again on return.
  return const_cast<Lock*>(this)->section(kind);
}

// Returns null when there is no such entry. The pointer leads into this Lock and is good only
// while the entry stays in its map.
const Locked* Lock::get(Kind kind, std::string_view name) const {
  const auto& map = section(kind);
  auto it = map.find(std::string(name));
  return it == map.end() ? nullptr : &it->second;
}

std::optional<semver::Version> Lock::version(Kind kind, std::string_view name) const {
  const Locked* locked = get(kind, name);
  if (!locked) return std::nullopt;
  return locked->version;
}

}  // namespace qel_core::lock
