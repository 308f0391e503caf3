#pragma once
// Real servers for the installer's tests, started and stopped by the test:
// a plugin registry served by Python's http.server from a temporary folder,
// and a fake GitHub releases API over HTTPS (fake_github.py) whose
// certificate authority the test trusts through SSL_CERT_FILE. Both listen
// on 127.0.0.1 on a port the system picks.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qel-core/manager/install.h"
#include "testsupport/certificates.h"
#include "testsupport/peer.h"
#include "testsupport/scoped_env.h"

namespace qel_core::manager::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

/// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qel-manager-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

using testsupport::Peer;

/// `python3 -m http.server` serving `folder`.
inline std::unique_ptr<Peer> serve_folder(const fs::path& folder) {
  return std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "--bind",
                                                         "127.0.0.1", "--directory", folder.string(), "0"});
}

using testsupport::make_certificates;

/// fake_github.py serving `folder` over HTTPS with the certificates of
/// `make_certificates`, or over plain http without `certs`.
inline std::unique_ptr<Peer> fake_github(const std::optional<fs::path>& certs, const fs::path& folder) {
  return std::make_unique<Peer>(std::vector<std::string>{
      "/usr/bin/python3", "-u", QEL_SOURCE_DIR "/qel-core/manager/tests/fake_github.py",
      certs ? (*certs / "server.pem").string() : "-", certs ? (*certs / "server.key").string() : "-",
      folder.string()});
}

/// The requests fake_github.py logged, one JSON object each.
inline std::vector<nlohmann::json> github_requests(const fs::path& folder) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(folder / "requests.log"));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

/// A gzip-compressed tar archive at `archive` holding `file` as `entry`.
inline void make_tar_gz(const fs::path& archive, const fs::path& file, const std::string& entry) {
  TempDir staging;
  fs::create_directories((staging / entry).parent_path());
  fs::copy_file(file, staging / entry);
  fs::create_directories(archive.parent_path());
  run(fmt::format("tar -czf '{}' -C '{}' '{}'", archive.string(), staging.path().string(), entry));
}

/// The test plugin executables the build makes.
inline fs::path test_plugin(std::string_view name) { return fs::path(QEL_BINARY_DIR) / "test-plugins" / name; }

using testsupport::ScopedEnv;

/// A registry folder served over loopback http: `index.json`, the artifacts
/// and their `.sha256` files, written as versions are added.
class Registry {
 public:
  enum class Checksum { Inline, File, None, Wrong };

  Registry() { save(); }
  std::string url(std::string_view file = "index.json") {
    if (!server_) server_ = serve_folder(folder_.path());
    return fmt::format("http://127.0.0.1:{}/{}", server_->port(), file);
  }
  const fs::path& folder() const { return folder_.path(); }

  /// Publishes `executable` as `kind`/`name` `version` for this platform, in
  /// a tar.gz archive (under bin/) or as the bare file.
  void add(Kind kind, const std::string& name, const std::string& version, const fs::path& executable,
           Checksum checksum = Checksum::Inline, bool archive = true, std::uint32_t protocol = 0) {
    const std::string exe = qel_protocol::executable_name(kind, name);
    const std::string file = fmt::format("{}-{}{}", exe, version, archive ? ".tar.gz" : "");
    if (archive) make_tar_gz(folder_ / file, executable, "bin/" + exe);
    else fs::copy_file(executable, folder_ / file, fs::copy_options::overwrite_existing);
    const std::string digest = sha256_hex(read_file(folder_ / file));
    nlohmann::ordered_json artifact = {{"url", url(file)}};
    if (checksum == Checksum::Inline) artifact["sha256"] = digest;
    if (checksum == Checksum::Wrong) artifact["sha256"] = std::string(64, '0');
    if (checksum == Checksum::File) {
      write_file(folder_ / (file + ".sha256"), digest + "  " + file + "\n");
      artifact["sha256_url"] = url(file + ".sha256");
    }
    auto& plugin = entry(kind, name);
    plugin["versions"].push_back(
        {{"version", version}, {"protocol", protocol}, {"artifacts", {{platform(), artifact}}}});
    save();
  }
  /// Publishes `bytes` as the artifact file `file`, with its true digest.
  void add_raw(Kind kind, const std::string& name, const std::string& version, const std::string& file,
               std::string_view bytes) {
    write_file(folder_ / file, bytes);
    nlohmann::ordered_json artifact = {{"url", url(file)}, {"sha256", sha256_hex(bytes)}};
    entry(kind, name)["versions"].push_back(
        {{"version", version}, {"protocol", 0}, {"artifacts", {{platform(), artifact}}}});
    save();
  }
  /// Replaces a published file, as a compromised mirror would.
  void tamper(const std::string& file, std::string_view bytes) { write_file(folder_ / file, bytes); }

 private:
  nlohmann::ordered_json& entry(Kind kind, const std::string& name) {
    for (auto& p : index_["plugins"])
      if (p["kind"] == kind.word() && p["name"] == name) return p;
    index_["plugins"].push_back({{"kind", kind.word()}, {"name", name}, {"versions", nlohmann::ordered_json::array()}});
    return index_["plugins"].back();
  }
  void save() { write_file(folder_ / "index.json", index_.dump(2)); }

  TempDir folder_;
  std::unique_ptr<Peer> server_;
  nlohmann::ordered_json index_ = {{"schema", 1}, {"plugins", nlohmann::ordered_json::array()}};
};

/// The digest of a file the registry publishes.
inline std::string sha256_of_published(const Registry& registry, const std::string& file) {
  return sha256_hex(read_file(registry.folder() / file));
}

}  // namespace qel_core::manager::testing
