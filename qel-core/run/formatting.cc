#include "qel-core/run/formatting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "columnar/ipc.h"
#include "qel-core/run/names.h"
#include "qel-core/run/plugin_lookup.h"
#include "qel-core/run/texts.h"
#include "qel-protocol/host/process.h"

namespace qel_core::run {

namespace fs = std::filesystem;
using qel_protocol::host::PluginProcess;

namespace {

/// A name that stays one file inside the run directory.
bool plain_file_name(std::string_view name) {
  constexpr std::string_view kSeparators("/\\\0", 3);
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kSeparators) == std::string_view::npos;
}

/// The template value: the template file, its bindings and their rendered
/// cell values by "sheet!cell".
result::Result<Json> template_value(const Formatting& job) {
  const project::Template& declared = *job.output.template_;
  fs::path file;
  for (const auto& candidate : {job.project.root / declared.file, job.project.root / "templates" / declared.file}) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) {
      file = candidate;
      break;
    }
  }
  if (file.empty()) return result::fail("template file `{}` doesn't exist", declared.file);
  auto render = job.make_values();
  if (!render) return tl::unexpected(render.error());

  Json bindings = Json::array();
  Json values = Json::object();
  for (const auto& binding : declared.bindings) {
    bindings.push_back(project::to_json(binding));
    if (!binding.cell || !binding.value) continue;
    auto value = (*render)->render_value(job.report.file.generic_string(), *binding.value);
    if (!value) return result::fail("template value: {}", value.error().message);
    values[fmt::format("{}!{}", binding.sheet, *binding.cell)] = std::move(*value);
  }
  return Json{{"file", file.string()}, {"bindings", std::move(bindings)}, {"values", std::move(values)}};
}

/// What a file of type `mode` is, for the refusal of one that isn't regular.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "no regular file";
}

/// Why a file the format plugin reports as written is no output of this
/// binding, or none. An output is a regular file in the run folder (or a
/// folder below it): a link could lead anywhere, a FIFO or a device would
/// block whoever reads it (qel included), and a file with other hard links
/// may be one outside. The file itself is looked at without following a
/// link and opened so that nothing can block.
std::optional<std::string> not_an_output(const std::string& reported, const fs::path& root, const fs::path& run_dir) {
  const fs::path path = fs::path(reported).is_absolute() ? fs::path(reported) : root / reported;
  const auto refused = [&](std::string_view why) {
    return fmt::format("the plugin reported `{}` as written, {}; nothing is delivered", reported, why);
  };
  const auto unreadable = [&](std::string_view why) {
    return fmt::format("the plugin reported `{}` as written, but it can't be read: {}", reported, why);
  };
  std::error_code error;
  const auto folder = fs::canonical(run_dir, error);
  if (error) return fmt::format("can't resolve {}: {}", run_dir.string(), error.message());
  const auto parent = fs::canonical(path.parent_path(), error);
  if (error) return unreadable(error.message());
  const auto relative = parent.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..")
    return refused(fmt::format("which is outside {}", rel(root, run_dir)));

  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return unreadable(std::strerror(errno));
  if (!S_ISREG(seen.st_mode)) return refused(fmt::format("but it is {}, not a regular file", kind_of(seen.st_mode)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unreadable(std::strerror(errno));
  struct stat opened {};
  const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino &&
                    S_ISREG(opened.st_mode);
  ::close(fd);
  if (!same) return refused("but it changed while it was looked at");
  if (opened.st_nlink > 1) return refused("but it has other hard links (it may be a file outside the run folder)");
  return std::nullopt;
}

/// Sends one result set from its spool file, then `result_set_end`.
std::optional<std::string> send_set(PluginProcess& plugin, const std::string& format, const Produced& set) {
  auto spool = columnar::ipc::FileReader::open_path(set.spool.string());
  if (!spool) return spool.error().message;
  const auto host_failed = [&](const qel_protocol::host::HostError& error) {
    return fmt::format("{} format: {}", format, error.to_string());
  };
  // One batch in memory at a time, whatever the size of the result set.
  // The spool file holds IPC messages already: each batch goes out as
  // stored, behind the schema message, without being decoded and encoded
  // again. A file with dictionaries is read batch by batch instead.
  for (int i = 0; i < spool->num_record_batches(); ++i) {
    if (auto stored = spool->stored_stream(i)) {
      if (auto sent = plugin.send_stream(*stored); !sent) return host_failed(sent.error());
    } else {
      auto batch = spool->read_record_batch(i);
      if (!batch) return batch.error().message;
      if (auto sent = plugin.send_batch(*batch); !sent) return host_failed(sent.error());
    }
    spool->release_record_batch(i);
  }
  if (spool->num_record_batches() == 0) {
    auto empty = columnar::RecordBatch::empty(spool->schema());
    if (!empty) return empty.error().message;
    if (auto sent = plugin.send_batch(*empty); !sent) return host_failed(sent.error());
  }
  namespace msg = qel_protocol::msg;
  if (auto sent = plugin.send(msg::Request{msg::Request::ResultSetEnd{}}); !sent) return host_failed(sent.error());
  return std::nullopt;
}

}  // namespace

std::string size_text(std::uintmax_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576);
}

result::Result<std::vector<FileGroup>> file_groups(const project::Output& output, const std::vector<Produced>& produced,
                                                   const std::string& file_name) {
  const std::string& format = output.format;
  const bool flat = format == "csv" || format == "delimited" || format == "fixed_width" || format == "parquet";
  std::vector<FileGroup> groups;
  if (!flat || output.template_ || produced.size() == 1) {
    FileGroup all{file_name, {}};
    for (std::size_t i = 0; i < produced.size(); ++i) all.sets.push_back(i);
    groups.push_back(std::move(all));
  } else {
    const auto [stem, extension] = split_ext(file_name);
    for (std::size_t i = 0; i < produced.size(); ++i) {
      const std::string& name = produced[i].name;
      if (name.find_first_of("/\\") != std::string::npos)
        return result::fail("`{}` can't be used in a file name", name);
      groups.push_back({fmt::format("{}_{}{}", stem, name, extension), {i}});
    }
  }
  // A file name must stay one file in the run directory, and two files must
  // not land on one: equal names, or names equal but for case on a
  // case-insensitive file system, would overwrite each other.
  std::map<std::string, std::size_t> taken;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string& file = groups[g].file;
    if (!plain_file_name(file)) {
      return result::fail("output file name `{}` must be a plain file name, without a path separator", file);
    }
    auto [first, fresh] = taken.emplace(unicode_lower(file), g);
    if (!fresh) {
      const Produced& a = produced[groups[first->second].sets.front()];
      const Produced& b = produced[groups[g].sets.front()];
      return result::fail(
          "result sets `{}` (query `{}`) and `{}` (query `{}`) would both be written to `{}`; give them `tab_name`s "
          "that differ by more than case",
          a.name, a.query, b.name, b.query, groups[first->second].file);
    }
  }
  return groups;
}

std::optional<std::string> format(const Formatting& job, Ui& ui, Outputs& outputs) {
  std::error_code io;
  fs::create_directories(job.run_dir, io);
  if (io) return io.message();
  if (job.produced.empty()) {
    ui.warn("  no query makes a tab (every query has `tab: false`); no output file was written");
    return std::nullopt;
  }
  const fs::path& root = job.project.root;
  const std::string& format = job.output.format;
  auto path = find_plugin_in(root, job.project.plugins, qel_protocol::Kind::Format, format);
  if (!path) return path.error().message;
  auto plugin = PluginProcess::start_in(*path, ui.plugin_log(), root);
  if (!plugin) return plugin.error().to_string();

  // From here on a failure drops the handle, which ends the plugin; the run
  // directory keeps whatever it wrote.
  auto groups = file_groups(job.output, job.produced, job.file_name);
  if (!groups) return groups.error().message;
  std::optional<Json> value;
  if (job.output.template_) {
    auto made = template_value(job);
    if (!made) return made.error().message;
    value = std::move(*made);
  }

  for (const auto& group : *groups) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<qel_protocol::msg::ResultSetMeta> metas;
    for (const auto i : group.sets) {
      const Produced& set = job.produced[i];
      metas.push_back({set.name, set.query, 1, set.anchor, set.header});
    }
    const fs::path file = job.run_dir / group.file;
    if (auto begun = plugin->write_begin(file.string(), format, job.output.options, std::move(metas), value); !begun)
      return begun.error().to_string();
    for (const auto i : group.sets) {
      if (auto failed = send_set(*plugin, format, job.produced[i])) return failed;
    }
    auto written = plugin->write_finish_with_warnings();
    if (!written) return fmt::format("{} format: {}", format, written.error().to_string());
    for (const auto& warning : written->warnings) ui.warn(fmt::format("  {} format: {}", format, warning));
    for (const auto& reported : written->files) {
      if (auto refused = not_an_output(reported, root, job.run_dir))
        return fmt::format("{} format: {}", format, *refused);
      const auto size = fs::file_size(reported, io);
      ui.step(false, "Wrote", fmt::format("{} ({})", rel(root, reported), size_text(io ? 0 : size)),
              std::chrono::steady_clock::now() - start);
      outputs.emplace_back(reported, std::nullopt);
    }
  }
  plugin->close();
  return std::nullopt;
}

}  // namespace qel_core::run
