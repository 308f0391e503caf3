/*
 * Drives format() from spooled result sets to files on disk, through plugin processes that write
 * down as text what they were sent. Reading that text back shows the grouping of result sets, the
 * row counts and the template value as the plugin received them. Other tests make the plugin warn,
 * fail or report a chosen path through its options, to check which reported files are accepted as
 * outputs. The fixture's project, output, result sets and outputs persist between runs within a
 * test, so a test changes or clears just what its next run needs.
 */
#include "qel-core/run/formatting.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "qel-core/run/tests/output_fixture.h"
#include "qel-core/run/tests/recording_ui.h"

namespace qel_core::run {
namespace {

namespace fs = std::filesystem;
using testing::RecordingUi;
using testing::TempDir;

// Holds everything a Formatting job refers to, so a test sets up members and then calls run.
class Format : public ::testing::Test {
 protected:
  Format() : project_(testing::output_project(dir_)) {
    report_.name = "sales";
    report_.file = "reports/sales.yml";
    output_.format = "csv";
  }

  // An empty factory is enough as long as the output has no template, since only the template step
  // calls it. With a template, calling an empty std::function would throw.
  std::optional<std::string> run(const std::string& file_name, MakeValueRenderer values = {}) {
    Formatting job{project_, report_, output_, produced_, run_dir_, file_name, std::move(values)};
    return format(job, ui_, outputs_);
  }
  std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (const auto& [path, location] : outputs_) names.push_back(path.filename().string());
    return names;
  }
  // Each number is the row count of one batch, so {2, 3} spools five rows in two batches, and an
  // empty list spools a file with a schema only. The query name also becomes the result set's
  // name.
  void add(const std::string& query, const std::vector<int>& batches) {
    produced_.push_back(testing::spooled(run_dir_, static_cast<int>(produced_.size()), query, batches));
  }
  // Lists only regular files directly in the run folder and skips subfolders. The folder must
  // exist, or the iterator throws.
  std::vector<std::string> files_in_run_dir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(run_dir_))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay the first member: project_ and run_dir_ are both initialised from it, and members
  // are built in the order they are declared.
  TempDir dir_;
  project::Project project_;
  project::Report report_;
  project::Output output_;
  std::vector<Produced> produced_;
  fs::path run_dir_ = dir_.path() / "target/run/sales/default";
  RecordingUi ui_;
  Outputs outputs_;
};

TEST_F(Format, FlatFormatsWriteOneFilePerResultSetThroughOneProcess) {
  add("first", {2, 3});
  add("second", {});  // no batch at all: the plugin still learns the columns
  ASSERT_EQ(run("stem.csv"), std::nullopt);
  EXPECT_EQ(written(), (std::vector<std::string>{"stem_first.csv", "stem_second.csv"}));
  // The five rows are the two batches of 2 and 3 added up. The index is 1 in both files, as
  // format() sends 1 for every result set.
  EXPECT_EQ(dir_.read(run_dir_ / "stem_first.csv"), "format csv\nset first query first index 1 columns id,name rows 5\n");
  EXPECT_EQ(dir_.read(run_dir_ / "stem_second.csv"), "format csv\nset second query second index 1 columns id,name rows 0\n");
  ASSERT_EQ(ui_.events.size(), 2u);
  // 64 bytes is the whole file: 11 for the `format csv` line and 53 for the line of the set,
  // newlines included.
  EXPECT_EQ(ui_.events[0], "step Wrote target/run/sales/default/stem_first.csv (64 B)");
  EXPECT_EQ(outputs_[0].first, run_dir_ / "stem_first.csv");
  // Formatting fills in only the path and leaves the second part of the pair empty.
  EXPECT_EQ(outputs_[0].second, std::nullopt);
}

TEST_F(Format, OneFileHoldsEverySetForXlsxTemplatesOtherFormatsAndASingleSet) {
  add("first", {1});
  add("second", {1});
  // xlsx is not one of the flat formats, so two result sets share one file and the name gets no
  // suffix.
  output_.format = "xlsx";
  ASSERT_EQ(run("stem.xlsx"), std::nullopt);
  EXPECT_EQ(dir_.read(run_dir_ / "stem.xlsx"),
            "format xlsx\nset first query first index 1 columns id,name rows 1\n"
            "set second query second index 1 columns id,name rows 1\n");
  output_.format = "json";  // a plugin of another name
  ASSERT_EQ(run("stem.json"), std::nullopt);
  // Both names appear because outputs_ was not cleared in between: format() appends and never
  // resets the list.
  EXPECT_EQ(written(), (std::vector<std::string>{"stem.xlsx", "stem.json"}));

  // With a single result set even a flat format keeps the plain file name, `stem.csv` and not
  // `stem_first.csv`.
  produced_.pop_back();
  output_.format = "csv";
  outputs_.clear();
  ASSERT_EQ(run("stem.csv"), std::nullopt);
  EXPECT_EQ(written(), (std::vector<std::string>{"stem.csv"}));
}

TEST_F(Format, TemplateValuesAreRenderedAndTheFileFoundUnderTemplates) {
  add("a", {1});
  add("b", {1});
  add("c", {1});
  // parquet is flat and there are three result sets, which would mean three files; the template
  // alone brings them into one.
  output_.format = "parquet";
  project::Template t;
  t.file = "layout.xlsx";
  project::TemplateBinding title;
  title.sheet = "Cover";
  title.cell = "A1";
  title.value = "{{ title }}";
  project::TemplateBinding data;
  data.sheet = "Data";
  data.query = "a";
  // Shares cell Cover!A1 with the title binding, so their two rendered values compete for one key.
  project::TemplateBinding again = title;
  again.value = "again";
  t.bindings = {title, data, again};
  output_.template_ = t;

  // The template file is looked up before the renderer is made, so this error comes first whatever
  // the factory would do.
  EXPECT_EQ(run("out.parquet", testing::making({})),
            "template file `layout.xlsx` doesn't exist");
  dir_.write("templates/layout.xlsx", "t");
  std::vector<std::string> seen;
  auto values = testing::making([&](const std::string& name, const std::string& text) -> result::Result<std::string> {
    seen.push_back(name);
    if (text == "{{ title }}") return std::string("Q1 sales");
    return text;
  });
  ASSERT_EQ(run("out.parquet", values), std::nullopt);
  EXPECT_EQ(written(), (std::vector<std::string>{"out.parquet"}));
  const std::string text = dir_.read(run_dir_ / "out.parquet");
  // All three bindings are passed on, but only one value: `Q1 sales` is rendered first and then
  // overwritten by `again` under the same key.
  const Json expected{{"file", (dir_.path() / "templates/layout.xlsx").string()},
                      {"bindings", {project::to_json(title), project::to_json(data), project::to_json(again)}},
                      {"values", {{"Cover!A1", "again"}}}};
  EXPECT_NE(text.find("template " + expected.dump()), std::string::npos) << text;
  // Two calls for three bindings, since the data binding has neither cell nor value. Each call
  // carries the report's file as the name, which lets a template error point at it.
  EXPECT_EQ(seen, (std::vector<std::string>{"reports/sales.yml", "reports/sales.yml"}));

  // The project directory wins over templates/.
  dir_.write("layout.xlsx", "t");
  ASSERT_EQ(run("out.parquet", values), std::nullopt);
  EXPECT_NE(dir_.read(run_dir_ / "out.parquet").find((dir_.path() / "layout.xlsx").string() + "\""),
            std::string::npos);

  // A value that fails to render gets the prefix `template value: `, while the error of the
  // factory itself is passed on unchanged.
  auto failing = testing::making([](const std::string&, const std::string&) -> result::Result<std::string> {
    return result::fail("reports/sales.yml:1: undefined `title`");
  });
  EXPECT_EQ(run("out.parquet", failing), "template value: reports/sales.yml:1: undefined `title`");
  EXPECT_EQ(run("out.parquet", [] { return result::Result<std::unique_ptr<Templates>>(result::fail("bad macro")); }),
            "bad macro");
}

TEST_F(Format, FileNamesThatWouldCollideOrLeaveTheRunDirectoryAreRefusedBeforeWriting) {
  struct Case {
    std::vector<std::string> names;
    std::string file_name;
    std::string error;
  };
  // Separators in a set's name are refused while the names are built, the finished names
  // afterwards. In the last case the stem keeps its folder, giving `sub/stem_one.csv`. The Greek
  // pair collides only because lower-casing covers more than ASCII.
  const std::vector<Case> cases = {
      {{"a/b", "c"}, "stem.csv", "`a/b` can't be used in a file name"},
      {{"ok", "..\\up"}, "stem.csv", "`..\\up` can't be used in a file name"},
      // Equal, or equal but for case: the second file would replace the first.
      {{"Sales", "sales"}, "stem.csv",
       "result sets `Sales` (query `q0`) and `sales` (query `q1`) would both be written to `stem_Sales.csv`; give "
       "them `tab_name`s that differ by more than case"},
      {{"Σύνολο", "ΣΎΝΟΛΟ"}, "stem.csv",
       "result sets `Σύνολο` (query `q0`) and `ΣΎΝΟΛΟ` (query `q1`) would both be written to `stem_Σύνολο.csv`; "
       "give them `tab_name`s that differ by more than case"},
      {{"x", "x"}, "stem.csv",
       "result sets `x` (query `q0`) and `x` (query `q1`) would both be written to `stem_x.csv`; give them "
       "`tab_name`s that differ by more than case"},
      // The output file name itself must stay in the run directory.
      {{"one"}, "../../escaped.csv", "output file name `../../escaped.csv` must be a plain file name, without a path separator"},
      {{"one"}, "..", "output file name `..` must be a plain file name, without a path separator"},
      {{"one", "two"}, "sub/stem.csv", "output file name `sub/stem_one.csv` must be a plain file name, without a path separator"},
  };
  for (const auto& c : cases) {
    produced_.clear();
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      add(fmt::format("q{}", i), {1});
      // Only the name is replaced; the query stays q0, q1 and so on, which is how the messages
      // tell apart two sets with the same name.
      produced_.back().name = c.names[i];
    }
    EXPECT_EQ(run(c.file_name), c.error);
    // The groups are checked before the first write request, so a bad second name must not leave
    // the first file behind.
    EXPECT_TRUE(outputs_.empty());
    EXPECT_EQ(files_in_run_dir(), std::vector<std::string>{}) << c.error;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "target/escaped.csv"));
}

TEST_F(Format, PluginWarningsFailuresAndAMissingPlugin) {
  add("first", {1});
  output_.options = Json{{"warn", "rounded"}};
  ASSERT_EQ(run("a.csv"), std::nullopt);
  // Warnings are shown before the `Wrote` step of the same file, hence the first event.
  EXPECT_EQ(ui_.events.front(), "warn   csv format: rounded");
  output_.format = "testformat";
  output_.options = Json{{"fail", "disk full"}};
  EXPECT_EQ(run("a.csv"), "testformat format: disk full");
  output_.format = "nope";
  auto missing = run("a.csv");
  ASSERT_TRUE(missing);
  // Only part of the text is compared, as the message may say more than this.
  EXPECT_NE(missing->find("the format plugin `nope` isn't installed"), std::string::npos) << *missing;
}

TEST_F(Format, OnlyRegularFilesInsideTheRunFolderAreOutputs) {
  add("first", {1});
  output_.format = "testformat";
  fs::create_directories(run_dir_ / "sub");
  const auto secret = dir_.path() / "secret.txt";
  // This file lies outside the run folder; the links below are different ways of reaching it from
  // inside.
  std::ofstream(secret) << "not for delivery\n";
  fs::create_symlink(secret, run_dir_ / "link.txt");
  fs::create_directory_symlink(dir_.path(), run_dir_ / "linked_dir");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((run_dir_ / "fifo").c_str(), 0600), 0);
  // Looks like an ordinary regular file in the run folder; only its link count of 2 gives it away.
  fs::create_hard_link(secret, run_dir_ / "hard.txt");
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto socket_path = (run_dir_ / "sock").string();
  // sun_path is a short fixed array, so a long temporary folder must fail here and not overrun it
  // in the copy below.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::ofstream(run_dir_ / "sub" / "b.csv") << "b\n";

  struct Case {
    fs::path reported;
    std::string why;  // empty: accepted
  };
  const std::string outside = "which is outside target/run/sales/default";
  // The parent folder is resolved first, so linked_dir/secret.txt counts as outside although its
  // path starts in the run folder, and `x` is refused as outside before anyone notices it doesn't
  // exist. link.txt passes that step, and its own type then refuses it. A file in a subfolder is
  // accepted.
  const Case cases[] = {
      {secret, outside},
      {run_dir_ / "link.txt", "but it is a symbolic link, not a regular file"},
      {run_dir_ / "linked_dir" / "secret.txt", outside},
      {run_dir_ / ".." / "default" / ".." / "x", outside},
      {run_dir_ / "fifo", "but it is a FIFO, not a regular file"},
      {run_dir_ / "sock", "but it is a socket, not a regular file"},
      {run_dir_ / "sub", "but it is a folder, not a regular file"},
      {run_dir_ / "hard.txt", "but it has other hard links (it may be a file outside the run folder)"},
      {run_dir_ / "gone.csv", "can't be read: No such file or directory"},
      {run_dir_ / "a.csv", ""},
      {run_dir_ / "sub" / "b.csv", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported.string());
    outputs_.clear();
    // Makes the plugin claim this path as the file it wrote, whatever it really wrote.
    output_.options = Json{{"report", c.reported.string()}};
    const auto failed = run("a.csv");
    if (c.why.empty()) {
      EXPECT_EQ(failed, std::nullopt);
    } else if (c.why.starts_with("can't")) {
      // A file that can't be looked at gets its own wording, without the closing `nothing is
      // delivered` of a refusal.
      EXPECT_EQ(failed, "testformat format: the plugin reported `" + c.reported.string() + "` as written, but it " + c.why);
    } else {
      EXPECT_EQ(failed, "testformat format: the plugin reported `" + c.reported.string() + "` as written, " + c.why +
                            "; nothing is delivered");
    }
  }
  ::close(socket);
}

// With no result sets format() returns before it looks for a plugin, but after creating the run
// folder. That is a warning and no error.
TEST_F(Format, NoResultSetWritesNothingButWarns) {
  ASSERT_EQ(run("a.csv"), std::nullopt);
  EXPECT_EQ(ui_.events,
            (std::vector<std::string>{
                "warn   no query makes a tab (every query has `tab: false`); no output file was written"}));
  EXPECT_TRUE(outputs_.empty());
  EXPECT_TRUE(fs::is_directory(run_dir_));
}

TEST(SizeText, BytesKilobytesMegabytes) {
  EXPECT_EQ(size_text(0), "0 B");
  EXPECT_EQ(size_text(1023), "1023 B");
  EXPECT_EQ(size_text(1024), "1.0 KB");
  // The unit is chosen from the byte count before rounding: 1048575 is one byte short of a
  // megabyte, stays in KB and rounds up to 1024.0.
  EXPECT_EQ(size_text(1048575), "1024.0 KB");
  EXPECT_EQ(size_text(1572864), "1.5 MB");
}

}  // namespace
}  // namespace qel_core::run
