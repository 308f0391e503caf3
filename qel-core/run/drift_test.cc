/*
 * Builds schemas in memory, stores them as snapshots in a temporary directory and compares later
 * result sets with them. The tests pin the exact text of the stored file and of the drift lines,
 * then cover damaged snapshots and both outcomes of `check_drift`. Since `schema_drift` reads from
 * disk, a baseline has to be written before the call that is compared with it.
 */
#include "qel-core/run/drift.h"

#include <gtest/gtest.h>

#include "qel-core/run/tests/fixture.h"
#include "qel-core/run/tests/recording_ui.h"

namespace qel_core::run {
namespace {

namespace fs = std::filesystem;
using testing::RecordingUi;
using testing::TempDir;

/// A result set with these (name, type) columns.
Produced set(const std::string& name, const std::vector<std::pair<std::string, columnar::DataTypePtr>>& columns) {
  // Only the name and the schema matter to a snapshot; `query` merely gets the same text.
  std::vector<columnar::FieldPtr> fields;
  for (const auto& [column, type] : columns) fields.push_back(columnar::field(column, type));
  Produced p;
  p.query = name;
  p.name = name;
  p.schema = columnar::schema(fields);
  return p;
}

TEST(Snapshot, HoldsNamesAndFrozenTypeTexts) {
  const auto sales = set("sales", {{"id", columnar::int64()}, {"amount", columnar::decimal128(38, 10)},
                                   {"at", columnar::timestamp(columnar::TimeUnit::Microsecond, "UTC")}});
  TempDir dir;
  // The nested directories don't exist yet, so this also shows that writing creates them.
  ASSERT_TRUE(write_snapshot(dir.path() / "schema/sales/default", {sales}));
  // The text a snapshot holds is what the next version compares against:
  // spelled out here so that a change of the type texts shows.
  EXPECT_EQ(dir.read("schema/sales/default/last_success.json"), R"json({
  "result_sets": [
    {
      "name": "sales",
      "columns": [
        {
          "name": "id",
          "type": "Int64"
        },
        {
          "name": "amount",
          "type": "Decimal128(38, 10)"
        },
        {
          "name": "at",
          "type": "Timestamp(Microsecond, Some(\"UTC\"))"
        }
      ]
    }
  ]
}
)json");
  // Reading back what was just written must give no lines, or an unchanged report would be refused
  // on its next run.
  EXPECT_TRUE(schema_drift(dir.path() / "schema/sales/default", {sales}).empty());

  dir.write("blocked", "a file where the folder should be");
  // A regular file can't be a parent directory, so creating the folder fails and the error is
  // returned before anything is written.
  auto failed = write_snapshot(dir.path() / "blocked/default", {sales});
  ASSERT_FALSE(failed);
  // The wording comes from the system, so only its presence is checked.
  EXPECT_FALSE(failed.error().message.empty());
}

TEST(SchemaDrift, LinesComeInTheirFixedOrder) {
  using columnar::int32;
  using columnar::int64;
  using columnar::utf8;
  struct Case {
    std::vector<Produced> before, after;
    std::vector<std::string> lines;
  };
  // In the case with several sets the stored order is b, a, c but the lines follow the names: `a`
  // is unchanged and silent, `b` is gone, `c` is retyped and then gains `y`. `a2` comes last
  // although it sorts before `b`, because new sets are listed after the stored ones. The last case
  // shows that a set with no columns is remembered too.
  const std::vector<Case> cases = {
      {{set("s", {{"id", int64()}, {"amount", int64()}})},
       {set("s", {{"id", int64()}, {"total", int64()}})},
       {"`s`: column `amount` removed", "`s`: column `total` added"}},
      {{set("s", {{"n", int32()}})}, {set("s", {{"n", int64()}})}, {"`s`: column `n` changed type from Int32 to Int64"}},
      {{set("s", {{"a", int64()}, {"b", utf8()}})}, {set("s", {{"b", utf8()}, {"a", int64()}})}, {}},
      {{set("b", {{"x", int64()}}), set("a", {{"x", int64()}}), set("c", {{"x", int64()}})},
       {set("c", {{"x", utf8()}, {"y", int64()}}), set("a2", {{"x", int64()}}), set("a", {{"x", int64()}})},
       {"result set `b` is gone", "`c`: column `x` changed type from Int64 to Utf8", "`c`: column `y` added",
        "result set `a2` is new"}},
      {{set("a", {{"x", int64()}}), set("b", {})}, {}, {"result set `a` is gone", "result set `b` is gone"}},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, or the check for a missing snapshot would find the previous
    // case's file.
    TempDir dir;
    EXPECT_TRUE(schema_drift(dir.path(), c.before).empty());  // no snapshot yet
    ASSERT_TRUE(write_snapshot(dir.path(), c.before));
    EXPECT_EQ(schema_drift(dir.path(), c.after), c.lines);
  }
}

TEST(SchemaDrift, BrokenSnapshotsAreNoneButAnEmptyObjectHasNoResultSets) {
  const auto sales = set("sales", {{"id", columnar::int64()}});
  TempDir dir;
  // Malformed JSON, a string with an invalid UTF-8 byte and an empty file: the parser rejects all
  // three, so there is no baseline to compare with.
  for (const char* broken : {"{ not json", "\"\xff\"", ""}) {
    dir.write("last_success.json", broken);
    EXPECT_TRUE(schema_drift(dir.path(), {sales}).empty()) << broken;
  }
  // This one parses, so it is a valid baseline with no result sets and `sales` counts as new.
  dir.write("last_success.json", "{}");
  EXPECT_EQ(schema_drift(dir.path(), {sales}), std::vector<std::string>{"result set `sales` is new"});
  // Members of the wrong kind read as empty texts and no columns.
  dir.write("last_success.json", R"({"result_sets": [{"name": 3, "columns": [{"name": "id", "type": 1}]},
                                                      {"name": "sales", "columns": "id"}]})");
  // The name 3 reads as an empty text, and no current set has that name, so it is gone. The
  // columns of `sales` are a string instead of an array, which leaves none stored and makes `id`
  // an addition.
  EXPECT_EQ(schema_drift(dir.path(), {sales}),
            (std::vector<std::string>{"result set `` is gone", "`sales`: column `id` added"}));
}

TEST(CheckDrift, FailsUnlessAcceptedThenWarns) {
  TempDir dir;
  ASSERT_TRUE(write_snapshot(dir.path(), {set("s", {{"a", columnar::int64()}})}));
  const std::vector<Produced> now = {set("s", {{"b", columnar::int64()}})};
  RecordingUi ui;
  std::vector<std::string> drift;
  // The refusal comes back as the return value and not through `ui`, whose events are still empty
  // below.
  EXPECT_EQ(check_drift(dir.path(), now, false, "target/run/r/default", ui, drift),
            "schema drift since the last successful run: `s`: column `a` removed; `s`: column `b` added; the output "
            "is in target/run/r/default but was not delivered — pass --accept-schema-change to deliver it and accept "
            "the new schema");
  // The lines are handed out even though the check failed.
  EXPECT_EQ(drift.size(), 2u);
  EXPECT_TRUE(ui.events.empty());
  // The same drift is found again because the first check left the snapshot as it was; `drift` is
  // replaced by the call, not appended to.
  EXPECT_EQ(check_drift(dir.path(), now, true, "target/run/r/default", ui, drift), std::nullopt);
  EXPECT_EQ(ui.events, (std::vector<std::string>{"warn   schema changed since the last successful run (accepted): "
                                                 "`s`: column `a` removed; `s`: column `b` added"}));
}

}  // namespace
}  // namespace qel_core::run
