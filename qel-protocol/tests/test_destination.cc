// qel-destination-testdest: a destination plugin that copies files into a
// local folder, for testing hosts and run engines against the real serve
// loop. See README.md.

#include <filesystem>

#include <fmt/core.h>

#include "qel-protocol/plugin/serve.h"

namespace {

using namespace qel_protocol;  // NOLINT: a test program
namespace fs = std::filesystem;

// Keeps no state between calls: the root folder comes from the connection and the other settings
// from the delivery's options each time. Both delivery methods put files in place through copy,
// which holds the path checks.
class TestDestination : public plugin::Destination {
 public:
  std::vector<msg::ConnectionField> connection_fields() override {
    std::vector<msg::ConnectionField> fields{msg::ConnectionField("root", "the folder files are copied into"),
                                             msg::ConnectionField("token", "a secret that is only passed on"),
                                             msg::ConnectionField("host", "offered from a testsource profile")};
    // These flags are set by position, so reordering the list above means changing the indexes
    // too.
    fields[0].required = true;
    fields[1].secret = true;
    // This must equal the name the test source gives to serve_source.
    fields[2].same_as_source = "testsource";
    return fields;
  }

  std::vector<options::OptionField> options() override {
    return {options::OptionField("prefix", options::OptionType::String, "put before every remote name"),
            options::OptionField("fail", options::OptionType::String, "fail the delivery with this text"),
            options::OptionField("single", options::OptionType::Boolean,
                                 "take one file per delivery, as a destination without multi_file")};
  }

  // Has no access to options, so it copies with an empty prefix.
  result::Result<std::string> deliver(const std::string& local_path, const std::optional<std::string>& remote_path,
                                      const Json& connection) override {
    auto root = plugin::conn_required(connection, "root");
    if (!root) return tl::unexpected(root.error());
    if (auto copied = copy(*root, "", {local_path, remote_path}); !copied) return tl::unexpected(copied.error());
    return fmt::format("testdest:{}", *root);
  }

  result::Result<std::string> deliver_files(const plugin::Delivery& delivery) override {
    // Tested before the root is looked up, so a requested failure needs no valid connection and
    // copies nothing.
    if (auto failure = plugin::conn_str(delivery.options, "fail")) return result::fail(*failure);
    if (plugin::conn_bool(delivery.options, "single").value_or(false)) return Destination::deliver_files(delivery);
    auto root = plugin::conn_required(delivery.connection, "root");
    if (!root) return tl::unexpected(root.error());
    const std::string prefix = plugin::conn_str(delivery.options, "prefix").value_or("");
    // Stops at the first file that fails; files copied before it stay in the root.
    for (const auto& file : delivery.files) {
      if (auto copied = copy(*root, prefix, file); !copied) return tl::unexpected(copied.error());
    }
    return fmt::format("testdest:{} ({} files)", *root, delivery.files.size());
  }

 private:
  static result::Result<void> copy(const std::string& root, const std::string& prefix, const msg::DeliveryFile& file) {
    // The prefix is joined as text, not as a folder: for `/tmp/a.csv` without a remote path,
    // `out/` gives `out/a.csv` but `out` gives `outa.csv`.
    const fs::path remote = prefix + file.remote_path.value_or(fs::path(file.local_path).filename().string());
    // Keep every copy inside the root folder.
    if (remote.is_absolute() || remote.empty()) return result::fail("remote path `{}` must be relative", remote.string());
    // Compares whole path components, so `a..b` passes while `a/../b` is refused.
    for (const auto& part : remote)
      if (part == "..") return result::fail("remote path `{}` must stay inside the root", remote.string());
    std::error_code error;
    // Joining an absolute path would discard the root, which is why such paths are refused above.
    const fs::path target = fs::path(root) / remote;
    // The error isn't tested here because copy_file sets the same variable again, and a folder
    // that couldn't be made also makes the copy fail.
    fs::create_directories(target.parent_path(), error);
    fs::copy_file(file.local_path, target, fs::copy_options::overwrite_existing, error);
    if (error) return result::fail("can't copy `{}` to `{}`: {}", file.local_path, target.string(), error.message());
    return {};
  }
};

}  // namespace

int main() {
  TestDestination destination;
  plugin::serve_destination({"testdest", "0.0.1-alpha-6", {"multi_file"}}, destination);
}
