#pragma once
// Fixtures of the output steps: a project whose format and destination
// plugins are the real test plugins, and result sets spooled into real Arrow
// files as the source session leaves them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "columnar/ipc.h"
#include "qel-core/project/model.h"
#include "qel-core/run/binding_run.h"
#include "qel-core/run/session.h"
#include "qel-core/run/formatting.h"
#include "qel-core/run/tests/fixture.h"

namespace qel_core::run::testing {

/// Templates that render through a function and collect no warnings.
class FunctionTemplates : public Templates {
 public:
  using Render = std::function<result::Result<std::string>(const std::string& name, const std::string& text)>;
  explicit FunctionTemplates(Render render) : render_(std::move(render)) {}
  result::Result<std::string> render(const std::string& name, const std::string& text) override {
    return render_(name, text);
  }
  std::vector<std::string> take_warnings() override { return {}; }

 private:
  Render render_;
};

/// A maker of `FunctionTemplates`, as formatting asks for template values.
inline MakeValueRenderer making(FunctionTemplates::Render render) {
  return [render]() -> result::Result<std::unique_ptr<Templates>> {
    return std::make_unique<FunctionTemplates>(render);
  };
}

/// A project in `dir` declaring the test format (as csv, xlsx, parquet, json
/// and testformat) and destination plugins in place, a destination profile "drop" (targets "dev", the default, and
/// "prod", both testdest into `<dir>/dropped`), and "shelf" (type local).
inline project::Project output_project(const TempDir& dir) {
  project::Project p;
  p.name = "shop";
  p.root = dir.path();
  // Every format name the tests use is served by the test format.
  const auto declare = [&](qel_protocol::Kind kind, const std::string& name, const std::string& program) {
    project::PluginRequirement plugin;
    plugin.kind = kind;
    plugin.name = name;
    plugin.source.where = project::PluginSource::Local{test_plugin(program).string()};
    p.plugins.push_back(plugin);
  };
  for (const char* name : {"testformat", "csv", "xlsx", "parquet", "json"})
    declare(qel_protocol::Kind::Format, name, "qel-format-testformat");
  declare(qel_protocol::Kind::Destination, "testdest", "qel-destination-testdest");
  const profiles::ProfileTarget drop{"testdest", {{"root", (dir.path() / "dropped").string()}}};
  p.profiles.destinations["drop"] = profiles::Profile{"dev", {{"dev", drop}, {"prod", drop}}};
  p.profiles.destinations["shelf"] = profiles::Profile{"dev", {{"dev", profiles::ProfileTarget{"local", {}}}}};
  return p;
}

/// A result set of query `query` spooled to `<dir>/.spool/<n>.arrow`, in
/// batches of these sizes (none: an empty file with the columns), with an
/// int64 column `id` and a utf8 column `name`.
inline Produced spooled(const std::filesystem::path& dir, int n, const std::string& query,
                        const std::vector<int>& batches, columnar::DataTypePtr id_type = columnar::int64()) {
  std::filesystem::create_directories(dir / ".spool");
  auto schema = columnar::schema({columnar::field("id", id_type), columnar::field("name", columnar::utf8())});
  const auto path = dir / ".spool" / fmt::format("{}.arrow", n);
  auto out = columnar::ipc::FileWriter::create(path.string(), schema);
  EXPECT_TRUE(out) << out.error().message;
  std::uint64_t rows = 0;
  for (const int size : batches) {
    auto ids = columnar::make_builder(id_type);
    columnar::StringBuilder names;
    for (int r = 0; r < size; ++r) {
      if (id_type->id() == columnar::TypeId::Int64) {
        static_cast<columnar::Int64Builder&>(**ids).append(r);
      } else {
        (*ids)->append_nulls(1);
      }
      names.append(fmt::format("n{}", r));
    }
    auto batch = columnar::RecordBatch::make(schema, size, {(*ids)->finish(), names.finish()});
    EXPECT_TRUE(out->write(*batch));
    rows += static_cast<std::uint64_t>(size);
  }
  EXPECT_TRUE(out->close());
  Produced p;
  p.query = query;
  p.name = query;
  p.spool = path;
  p.schema = schema;
  p.rows = rows;
  return p;
}

}  // namespace qel_core::run::testing
