/*
 * Sends a report's output files to the destinations declared for it and records how each one went.
 * `render_destinations` first fills in paths and options; `deliver` then takes the destinations in
 * order, finds each one's target, renders its connection, pairs files with remote paths and either
 * copies them locally or hands them to a plugin process. A failure or a skip doesn't stop the
 * destinations after it. The shared `outputs` list gathers one location per file, set by the first
 * destination to deliver it. Errors travel as optional strings, where no value means nothing
 * failed.
 */
#include "qel-core/run/delivery.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "qel-core/run/connections.h"
#include "qel-core/run/plugin_lookup.h"
#include "qel-core/run/templates.h"
#include "qel-core/run/texts.h"
#include "qel-core/run/replace_file.h"
#include "qel-core/slash.h"
#include "qel-protocol/host/process.h"

namespace qel_core::run {

namespace fs = std::filesystem;
using qel_protocol::msg::DeliveryFile;

// The first template that fails ends the whole call, so the caller never gets a partly rendered
// list.
result::Result<std::vector<RenderedDest>> render_destinations(const project::Output& output, const std::string& name,
                                                              Templates& templates) {
  std::vector<RenderedDest> dests;
  for (const auto& declared : output.destinations) {
    // A destination with no declared path keeps `nullopt`: a plugin gets files without a remote
    // path, and the local copy refuses them.
    RenderedDest dest{declared.profile, Json::object(), std::nullopt};
    if (declared.path) {
      auto path = templates.render_value(name, *declared.path);
      if (!path) return result::fail("output path: {}", path.error().message);
      dest.path = std::move(*path);
    }
    for (const auto& [option, value] : declared.options.items()) {
      auto rendered = render_json(templates, name, value);
      if (!rendered) {
        return result::fail("destination `{}` option `{}`: {}", declared.profile, option, rendered.error().message);
      }
      dest.options[option] = std::move(*rendered);
    }
    dests.push_back(std::move(dest));
  }
  return dests;
}

namespace {

// Null means the profile isn't declared, which for `local` still leaves the built-in. The pointer
// refers into `delivery.project` and must not outlive it.
const profiles::Profile* declared(const Delivery& delivery, const std::string& profile) {
  const auto& all = delivery.project.profiles.destinations;
  auto found = all.find(profile);
  return found == all.end() ? nullptr : &found->second;
}

/// The record's "type" when no target was found: the profile's default
/// target's, else its first target's (in name order), else null.
Json fallback_type(const Delivery& delivery, const std::string& profile) {
  const profiles::Profile* p = declared(delivery, profile);
  if (!p) return profile == "local" ? Json("local") : Json(nullptr);
  if (auto t = p->targets.find(p->target); t != p->targets.end()) return t->second.type;
  if (!p->targets.empty()) return p->targets.begin()->second.type;
  return nullptr;
}

/// The remote path of each output file: the destination path itself for a
/// single file, else its folder followed by each file's own name.
std::vector<DeliveryFile> delivery_files(const Outputs& outputs, const std::optional<std::string>& path) {
  std::vector<DeliveryFile> files;
  for (const auto& [file, location] : outputs) {
    DeliveryFile f{file.string(), std::nullopt};
    if (path) {
      if (outputs.size() == 1) {
        f.remote_path = *path;
      } else {
        // With `exports/all.csv` and two files a.csv and b.csv, the remote paths are
        // `exports/a.csv` and `exports/b.csv`; a path with no separator gives an empty folder, so
        // just the file names.
        const auto cut = path->find_last_of("/\\");
        const std::string folder = cut == std::string::npos ? "" : path->substr(0, cut + 1);
        f.remote_path = folder + file.filename().string();
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

/// Marks the outputs whose local path is among `files` with `location`,
/// unless an earlier destination already did.
void locate(Outputs& outputs, const std::vector<DeliveryFile>& files, const std::string& location) {
  for (const auto& f : files) {
    for (auto& [file, first] : outputs) {
      if (file.string() == f.local_path && !first) first = location;
    }
  }
}

using Locations = std::vector<std::string>;

std::optional<std::string> copy_locally(const Delivery& delivery, const RenderedDest& dest,
                                        const std::vector<DeliveryFile>& files, Outputs& outputs,
                                        Locations& locations, Ui& ui) {
  // An option is refused, since a misspelled one would otherwise go unnoticed.
  if (!dest.options.empty()) {
    return fmt::format("the local destination takes no options, but `{}` has `{}`; check the key's spelling",
                       dest.profile, dest.options.begin().key());
  }
  for (const auto& f : files) {
    const auto start = std::chrono::steady_clock::now();
    if (!f.remote_path) return "the local destination needs `output.destination.path`";
    const fs::path target = delivery.project.root / *f.remote_path;  // an absolute path stays whole
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return fmt::format("can't create {}: {}", shown(target.parent_path()), error.message());
    replace_file::remove_leftovers(target.parent_path());
    // Beside the old file, then renamed over it: a failure leaves the old one whole.
    if (auto copied = replace_file::copy(f.local_path, target); !copied) {
      return fmt::format("delivery to {} failed: {}; the output is still in target/", shown(target),
                         copied.error().message);
    }
    ui.step(false, "Delivered", shown(target), std::chrono::steady_clock::now() - start);
    // Marked file by file, so files already copied keep their location if a later one fails.
    locate(outputs, {f}, shown(target));
    locations.push_back(shown(target));
  }
  return std::nullopt;
}

std::optional<std::string> send_to_plugin(const Delivery& delivery, const RenderedDest& dest,
                                          const profiles::ProfileTarget& target, const Json& connection,
                                          const std::vector<DeliveryFile>& files, Outputs& outputs,
                                          Locations& locations, Ui& ui) {
  auto path = find_plugin_in(delivery.project.root, delivery.project.plugins, qel_protocol::Kind::Destination,
                             target.type);
  if (!path) return path.error().message;
  // One plugin process serves the groups in turn. It is closed explicitly once the last one has
  // succeeded.
  auto plugin = qel_protocol::host::PluginProcess::start_in(*path, ui.plugin_log(), delivery.project.root);
  if (!plugin) return plugin.error().to_string();
  for (const auto& group : delivery_groups(files, plugin->has("multi_file"))) {
    const auto start = std::chrono::steady_clock::now();
    auto location = plugin->deliver_files(group, connection, dest.options);
    if (!location) {
      // Dropping the handle ends the child; the other groups are not sent.
      return fmt::format("delivery through `{}` failed: {}; the output is still in target/", target.type,
                         location.error().to_string());
    }
    ui.step(false, "Delivered", *location, std::chrono::steady_clock::now() - start);
    // The plugin returns one location for the group, so its files share it.
    locate(outputs, group, *location);
    locations.push_back(*location);
  }
  plugin->close();
  return std::nullopt;
}

}  // namespace

// The run's target wins over the profile's default, and nothing falls back if the profile lacks
// it; `dest_output` then finds none and the delivery is skipped.
std::string wanted_target(const Delivery& delivery, const profiles::Profile& profile) {
  return delivery.run_target.value_or(profile.target);
}

// No value covers both an undeclared profile and a missing target; `deliver` tells them apart by
// asking `declared` first. The built-in `local` has no named targets to look up, so it goes by the
// source's target name.
std::optional<std::pair<std::string, const profiles::ProfileTarget*>> dest_output(const Delivery& delivery,
                                                                                  const std::string& profile) {
  const profiles::Profile* p = declared(delivery, profile);
  if (!p) {
    if (profile == "local") return std::pair{delivery.source_target, &profiles::BUILTIN_LOCAL};
    return std::nullopt;
  }
  const std::string name = wanted_target(delivery, *p);
  auto target = p->targets.find(name);
  if (target == p->targets.end()) return std::nullopt;
  return std::pair{name, &target->second};
}

std::string skip_note(const Delivery& delivery, const std::string& profile) {
  const profiles::Profile* p = declared(delivery, profile);
  const std::string name = p ? wanted_target(delivery, *p) : delivery.run_target.value_or("");
  return fmt::format("destination profile `{}` has no `{}` target: not delivered, output stays in target/", profile,
                     name);
}

// Three files make one group of three for a plugin that takes several at once, else three groups
// of one. A lone file makes one group either way, and no files make none.
std::vector<std::vector<DeliveryFile>> delivery_groups(std::vector<DeliveryFile> files, bool multi_file) {
  std::vector<std::vector<DeliveryFile>> groups;
  if (files.size() >= 2 && multi_file) {
    groups.push_back(std::move(files));
    return groups;
  }
  for (auto& f : files) groups.push_back({std::move(f)});
  return groups;
}

// Adds one record to `deliveries` for each destination once there are outputs, and returns an
// error text if at least one destination failed. Skips are not errors: they appear in the records
// and perhaps in `note`.
std::optional<std::string> deliver(const Delivery& delivery, const std::vector<RenderedDest>& dests,
                                   Outputs& outputs, std::vector<Json>& deliveries,
                                   std::optional<std::string>& note, Ui& ui) {
  if (dests.empty()) {
    note = "no destination declared; output stays in target/";
    ui.step(false, "Kept",
            fmt::format("no destination declared: output stays in {}", rel(delivery.project.root, delivery.run_dir)),
            std::nullopt);
    return std::nullopt;
  }
  // Without outputs there is nothing to deliver: no record is added and `note` stays untouched.
  if (outputs.empty()) return std::nullopt;

  std::vector<std::string> skipped;
  std::vector<std::string> failures;
  for (const auto& dest : dests) {
    Json record = Json::object();
    record["profile"] = dest.profile;
    // A provisional type, replaced once the target is known, so skipped and failed records carry
    // one where it can be found.
    record["type"] = fallback_type(delivery, dest.profile);
    // The lambda lets each early return end this destination alone; a returned text is handled in
    // one place below.
    auto failed = [&]() -> std::optional<std::string> {
      // An undeclared profile is a failure, while a declared one without the wanted target is just
      // skipped.
      if (!declared(delivery, dest.profile) && dest.profile != "local")
        return fmt::format("destination profile `{}` isn't in profiles.yml", dest.profile);
      auto resolved = dest_output(delivery, dest.profile);
      if (!resolved) {
        // A skip delivers nothing: the step is shown as important.
        std::string why = skip_note(delivery, dest.profile);
        ui.step(true, "Kept", why, std::nullopt);
        record["status"] = "skipped";
        skipped.push_back(std::move(why));
        return std::nullopt;
      }
      const profiles::ProfileTarget& target = *resolved->second;
      record["type"] = target.type;
      auto connection = render_connection(target);
      if (!connection) return connection.error().message;
      const auto files = delivery_files(outputs, dest.path);
      Locations locations;
      auto error = target.type == "local"
                       ? copy_locally(delivery, dest, files, outputs, locations, ui)
                       : send_to_plugin(delivery, dest, target, *connection, files, outputs, locations, ui);
      // The record of a partial delivery gets no `location`; what did arrive is marked in
      // `outputs`.
      if (error) return error;
      record["status"] = "delivered";
      record["location"] = fmt::format("{}", fmt::join(locations, ", "));
      return std::nullopt;
    }();
    if (failed) {
      record["status"] = "failed";
      record["error"] = *failed;
      failures.push_back(std::move(*failed));
    }
    deliveries.push_back(std::move(record));
  }

  const bool located = std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o.second.has_value(); });
  // Skips become the note only if no output has a location; a file delivered elsewhere leaves them
  // to the records.
  if (!located && !skipped.empty()) note = fmt::format("{}", fmt::join(skipped, "; "));

  if (failures.empty()) return std::nullopt;
  // One failure among several destinations still gets the count, as in "1 of 2 destinations
  // failed: ...".
  if (failures.size() == 1 && dests.size() == 1) return failures.front();
  return fmt::format("{} of {} destinations failed: {}", failures.size(), dests.size(), fmt::join(failures, "; "));
}

}  // namespace qel_core::run
