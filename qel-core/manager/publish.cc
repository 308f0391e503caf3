/*
 * Builds a registry folder by starting each program to learn its identity, copying its bytes in
 * under a versioned name and collecting an index entry with the checksum of those same bytes.
 * Entries gather in a map until all programs are done, and the index is written last. A failure on
 * the way therefore returns without writing an index, though artifacts copied earlier stay in the
 * folder.
 */
#include "qel-core/manager/publish.h"

#include <fstream>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qel-core/manager/fetch.h"
#include "qel-core/manager/index.h"
#include "qel-core/manager/install.h"
#include "qel-protocol/host/process.h"

namespace qel_core::manager {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

result::Result<void> write_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also sees a write that fails only at this
  // point.
  out.close();
  if (!out) return result::fail("can't write {}: {}", path.string(), std::generic_category().message(errno));
  std::error_code ec;
  // Replaces the mode outright, so the result doesn't depend on the process's umask.
  fs::permissions(path, mode, ec);
  if (ec) return result::fail("can't write {}: {}", path.string(), ec.message());
  return {};
}

}  // namespace

result::Result<void> publish(const fs::path& folder, const std::vector<fs::path>& programs) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return result::fail("can't write {}: {}", folder.string(), ec.message());

  // Plugins by kind and name, each with its versions, in a stable order.
  std::map<std::pair<std::string, std::string>, Json> plugins;
  for (const auto& program : programs) {
    auto process = qel_protocol::host::PluginProcess::start(program, [](std::string_view, std::string_view) {});
    if (!process) return result::fail(process.error().to_string());
    const auto info = process->info();
    // The handshake data was copied out above; the process isn't needed for the rest.
    process->close();

    auto bytes = fetch(program.string());
    if (!bytes) return tl::unexpected(bytes.error());
    const std::string file =
        fmt::format("{}-{}", qel_protocol::executable_name(info.kind, info.name), info.version);
    constexpr auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    if (auto written = write_file(folder / file, *bytes, executable); !written) return written;

    Json& plugin = plugins[{std::string(info.kind.word()), info.name}];
    // The map lookup creates a null entry for a new kind and name. A second program with the same
    // pair skips this and adds its version to the existing entry.
    if (plugin.is_null()) {
      plugin = {{"kind", info.kind.word()}, {"name", info.name}, {"versions", Json::array()}};
    }
    // The `url` is the bare file name, which keeps the index valid when the folder moves.
    plugin["versions"].push_back(
        {{"version", info.version},
         {"protocol", info.protocol_version},
         {"artifacts", {{platform(), {{"url", file}, {"sha256", sha256_hex(*bytes)}}}}}});
  }

  Json index = {{"schema", 1}, {"plugins", Json::array()}};
  // Map order sorts plugins by kind, then name, whatever the order of `programs`; versions within
  // a plugin keep that order.
  for (auto& [key, plugin] : plugins) index["plugins"].push_back(std::move(plugin));
  return write_file(folder / "index.json", index.dump(2) + "\n",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read);
}

}  // namespace qel_core::manager
