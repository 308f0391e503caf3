/*
 * Checks lower-casing, result-set naming and file naming against tables of inputs and expected
 * results, and lower-casing a second time against Python. That comparison writes generated words
 * to a temporary file, lets a python3 child process lower them and compares its whole output with
 * the result computed here, so it needs /usr/bin/python3 on the machine. Two small helpers build
 * the query entries and result sets that the naming tests match up by query name.
 */
#include "qel-core/run/names.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

namespace qel_core::run {
namespace {

TEST(UnicodeLower, LowersFullyAsSheetNamesAreCompared) {
  // In the malformed-byte row the literal is split before the B because B is a hex digit and would
  // otherwise be read as part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Sales 2024", "sales 2024"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"İstanbul", "i\u0307stanbul"},  // one code point becomes two
      {"ΟΔΟΣ", "οδος"},               // a word-final sigma
      {"ΣΑ", "σα"},
      {"ΑΣ'Σ", "ασ'ς"},               // an apostrophe is skipped, both ways
      {"Σ", "σ"},                      // no letter before it: not final
      {"ΑΣΑ", "ασα"},
      {"Ǆ", "ǆ"},
      {"a\xff" "B", "a\xff" "b"},      // a malformed byte passes through
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(unicode_lower(text), lowered) << text;
}

TEST(UnicodeLower, AgreesWithPythonsLowerOnMixedGreekAndLatinWords) {
  // Python's str.lower() applies the full mappings and the Final_Sigma rule.
  const std::vector<std::string> pieces = {"Σ", "σ", "Α", "ς", "'", "\u0301", "\u00AD", " ", "1", "A", "İ", "ʰ", ".", "-"};
  // The seed is fixed and the raw generator output is reduced with %, so each run builds the same
  // words. A standard distribution could give other words with another library.
  std::mt19937 random(7);
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string word;
    const int length = 1 + static_cast<int>(random() % 6);
    for (int j = 0; j < length; ++j) word += pieces[random() % pieces.size()];
    words.push_back(word);
  }
  // The process id in the name keeps test processes that run at the same time from writing to one
  // file.
  const std::string input = (std::filesystem::temp_directory_path() / fmt::format("qel-lower-{}", ::getpid())).string();
  {
    std::FILE* out = std::fopen(input.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // One word per line works because no piece contains a newline.
    for (const auto& w : words) std::fprintf(out, "%s\n", w.c_str());
    // Closing flushes the buffered words; the child process started below would otherwise find the
    // file incomplete.
    std::fclose(out);
  }
  // Only the newline is stripped, since a word may end in a space that has to survive the
  // comparison.
  const std::string command = fmt::format(
      "/usr/bin/python3 -c 'import sys\nfor l in open(sys.argv[1], encoding=\"utf-8\"): "
      "sys.stdout.write(l.rstrip(\"\\n\").lower() + \"\\n\")' {}",
      input);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string lowered;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) lowered.append(buffer, n);
  // pclose waits for the child and returns its status, so a Python that is absent or fails stops
  // the test here and isn't mistaken for a difference in lower-casing.
  ASSERT_EQ(::pclose(pipe), 0);
  std::filesystem::remove(input);
  std::string ours;
  for (const auto& w : words) ours += unicode_lower(w) + "\n";
  EXPECT_EQ(ours, lowered);
}

project::QueryEntry entry(std::string query, std::optional<std::string> tab_name = std::nullopt) {
  project::QueryEntry e;
  e.query = std::move(query);
  e.tab_name = std::move(tab_name);
  return e;
}

// The name starts out as "stale", so a test that finds the right name afterwards has shown that it
// was overwritten.
std::vector<Produced> produced(const std::vector<std::string>& queries) {
  std::vector<Produced> out;
  for (const auto& q : queries) out.push_back(Produced{q, {}, "stale", std::nullopt, nullptr, 0, std::nullopt});
  return out;
}

TEST(NameResultSets, TakesNameAnchorAndHeaderFromTheQueryEntry) {
  auto a = entry("orders", "Orders");
  a.anchor = "B3";
  a.header = false;
  auto sets = produced({"orders", "refunds"});
  // The second entry sets only its query, so its result set has to fall back to "refunds" as its
  // name and get no anchor or header.
  ASSERT_TRUE(name_result_sets({a, entry("refunds")}, "csv", sets));
  EXPECT_EQ(sets[0].name, "Orders");
  EXPECT_EQ(sets[0].anchor, "B3");
  EXPECT_EQ(sets[0].header, false);
  EXPECT_EQ(sets[1].name, "refunds");
  EXPECT_EQ(sets[1].anchor, std::nullopt);
  EXPECT_EQ(sets[1].header, std::nullopt);
}

TEST(NameResultSets, ChecksSheetNamesOnlyForXlsx) {
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: accepted
  };
  const std::string len31(31, 'x');
  // Each name becomes the `tab_name` of the query q0, q1 and so on, in order. The last row holds
  // two faults, a bracket in the second name and a repeat of "ok" in the third; the sets are
  // checked one by one, so the bracket is reported.
  const std::vector<Case> cases = {
      {{len31}, ""},
      {{std::string(32, 'x')}, "sheet name `" + std::string(32, 'x') + "` must be 1 to 31 characters long"},
      {{""}, "sheet name `` must be 1 to 31 characters long"},
      {{"ü" + std::string(30, 'x')}, ""},  // characters, not bytes
      {{"Q1: sales"}, "sheet name `Q1: sales` contains `:`, which Excel doesn't allow in sheet names"},
      {{"a/b[c]"}, "sheet name `a/b[c]` contains `/`, which Excel doesn't allow in sheet names"},
      {{"'quoted"}, "sheet name `'quoted` can't start or end with an apostrophe"},
      {{"quoted'"}, "sheet name `quoted'` can't start or end with an apostrophe"},
      {{"Bob's"}, ""},
      {{"HISTORY"}, "`History` is reserved by Excel and can't be a sheet name"},
      {{"History"}, "`History` is reserved by Excel and can't be a sheet name"},
      {{"history1"}, ""},
      {{"Sales", "sales"}, "sheet name `sales` is used twice (by `q0` and `q1`); Excel sheet names must be unique"},
      {{"ΟΔΟΣ", "οδος"}, "sheet name `οδος` is used twice (by `q0` and `q1`); Excel sheet names must be unique"},
      {{"İ", "i"}, ""},  // full lower-casing keeps the dot: not the same name
      {{"ok", "[bad", "Ok"}, "sheet name `[bad` contains `[`, which Excel doesn't allow in sheet names"},
  };
  for (const auto& c : cases) {
    std::vector<project::QueryEntry> entries;
    std::vector<std::string> queries;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      entries.push_back(entry(fmt::format("q{}", i), c.names[i]));
      queries.push_back(fmt::format("q{}", i));
    }
    auto sets = produced(queries);
    auto named = name_result_sets(entries, "xlsx", sets);
    if (c.error.empty()) {
      // The message is read only when the expectation fails, which is the only case in which there
      // is an error to read.
      EXPECT_TRUE(named) << named.error().message;
    } else {
      ASSERT_FALSE(named) << c.error;
      EXPECT_EQ(named.error().message, c.error);
    }
    EXPECT_EQ(sets.back().name, c.names.back());  // names stay set, also on failure
    // The same names, including the refused ones, must pass for these formats. "XLSX" is among
    // them because the format is compared with exact case.
    for (const char* other : {"csv", "parquet", "XLSX", "json"}) {
      auto unchecked = produced(queries);
      EXPECT_TRUE(name_result_sets(entries, other, unchecked)) << other;
    }
  }
}

TEST(FileNames, OptionsRewriteDestinationPathsAndNameTheFile) {
  struct Case {
    std::optional<std::string> output_path, output_name;
    std::vector<std::optional<std::string>> paths;
    std::string format;
    std::optional<std::string> extension;
    std::vector<std::optional<std::string>> rewritten;
    std::string file;
  };
  // In each row an empty {} stands for an absent option, so "" as the extension is a different
  // case: it is set, and gives "sales" without a dot.
  const std::vector<Case> cases = {
      {{}, {}, {}, "csv", {}, {}, "sales.csv"},
      {{}, {}, {}, "fixed_width", {}, {}, "sales.txt"},
      {{}, {}, {}, "delimited", {}, {}, "sales.txt"},
      {{}, {}, {}, "delimited", "tsv", {}, "sales.tsv"},
      {{}, {}, {}, "csv", "", {}, "sales"},
      {{}, {}, {std::nullopt, "exports/sales_2024-01-31.csv"}, "csv", {},
       {std::nullopt, "exports/sales_2024-01-31.csv"}, "sales_2024-01-31.csv"},
      {{}, "x.csv", {"out/2024/report.csv", "out\\win\\r.csv", "bare.csv"}, "csv", {},
       {"out/2024/x.csv", "out\\win\\x.csv", "x.csv"}, "x.csv"},
      {"exports/a.csv", {}, {"one/b.csv", std::nullopt}, "csv", {}, {"exports/a.csv", std::nullopt}, "a.csv"},
      {"exports/a.csv", "z.csv", {"one/b.csv"}, "csv", {}, {"exports/z.csv"}, "z.csv"},
      {{}, {}, {"exports/", "later/other.csv"}, "xlsx", {}, {"exports/", "later/other.csv"}, "sales.xlsx"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.output_path = c.output_path;
    options.output_name = c.output_name;
    project::Output output;
    output.format = c.format;
    output.extension = c.extension;
    std::vector<RenderedDest> dests;
    for (const auto& path : c.paths) dests.push_back({"drop", Json::object(), path});
    // This call has to come before the paths are collected below, because it rewrites `dests` in
    // place.
    EXPECT_EQ(file_names(options, "sales", output, dests), c.file);
    std::vector<std::optional<std::string>> rewritten;
    for (const auto& d : dests) rewritten.push_back(d.path);
    EXPECT_EQ(rewritten, c.rewritten) << c.file;
  }
}

}  // namespace
}  // namespace qel_core::run
