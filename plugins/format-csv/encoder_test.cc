/*
 * Checks the bytes that reach the disk when lines are encoded, written and flushed through an
 * `Encoder`. The fixture gives each test a fresh directory; a test gathers encoded lines in a
 * string, hands it to `write`, and reads the file back. Sizes taken while the encoder is still
 * open show what its buffer holds back.
 */
#include "plugins/format-csv/encoder.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qel_format_csv {
namespace {

namespace fs = std::filesystem;

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("encoder_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(EncoderTest, WritesLinesWithTheEndingAndOptionalByteOrderMark) {
  struct Case {
    std::string_view what;
    nlohmann::ordered_json options;
    std::string_view want;
  };
  // The second line is U+00E9: two bytes, c3 a9, in UTF-8 and the single byte e9 in latin1.
  const Case cases[] = {
      {"utf-8", nlohmann::ordered_json::object(), "a,b\r\n\xc3\xa9\r\n"},
      {"line feed", {{"line_ending", "\n"}}, "a,b\n\xc3\xa9\n"},
      {"bom", {{"byte_order_mark", true}}, "\xef\xbb\xbf" "a,b\r\n\xc3\xa9\r\n"},
      {"latin1 takes no bom", {{"byte_order_mark", true}, {"encoding", "latin1"}}, "a,b\r\n\xe9\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path, which works because `create` truncates what the case before left.
    const auto file = path("out.csv");
    {
      auto enc = Encoder::create(file, Options::resolve(c.options));
      ASSERT_TRUE(enc);
      std::string lines;
      ASSERT_TRUE(enc->line("a,b", 1, lines));
      ASSERT_TRUE(enc->line("\u00e9", 2, lines));
      ASSERT_TRUE(enc->write(lines));
      ASSERT_TRUE(enc->flush());
    }
    EXPECT_EQ(read(file), c.want);
  }
}

TEST_F(EncoderTest, RefusesALineTheEncodingCantHoldAndKeepsTheLinesBefore) {
  const auto file = path("out.csv");
  {
    auto enc = Encoder::create(file, Options::resolve({{"encoding", "windows-1252"}}));
    ASSERT_TRUE(enc);
    std::string lines;
    ASSERT_TRUE(enc->line("name", 1, lines));
    ASSERT_TRUE(enc->line("caf\u00e9 \u20ac", 2, lines));
    // The third line fails whole, though its first characters could be encoded, and the two lines
    // already in `lines` stay.
    auto done = enc->line("caf\u00e9 \u4e2d\u6587", 3, lines);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "line 3 has characters that windows-1252 can't represent");
    ASSERT_TRUE(enc->write(lines));
  }
  // Nothing was flushed: the buffered lines reach the file when the encoder goes out of scope.
  EXPECT_EQ(read(file), "name\r\ncaf\xe9 \x80\r\n");
}

TEST_F(EncoderTest, SmallWritesWaitInTheBufferLargeOnesGoStraightOut) {
  const auto file = path("big.csv");
  auto enc = Encoder::create(file, Options::resolve({{"byte_order_mark", true}}));
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->write("a\r\n"));
  // The mark's three bytes and the line's three are both still in the buffer.
  EXPECT_EQ(fs::file_size(file), 0u);
  // Exactly the buffer's size, so it can't join the six bytes already waiting there.
  const std::string large(Encoder::kBufferBytes, 'x');
  ASSERT_TRUE(enc->write(large));
  // The buffer went first, in order, then the large piece.
  EXPECT_EQ(fs::file_size(file), 3 + 3 + large.size());
  ASSERT_TRUE(enc->write("b\r\n"));
  ASSERT_TRUE(enc->flush());
  EXPECT_EQ(read(file), "\xef\xbb\xbf" "a\r\n" + large + "b\r\n");
}

TEST_F(EncoderTest, CreationFailsWithThePathAndSystemText) {
  const auto file = path("missing/out.csv");
  auto enc = Encoder::create(file, Options{});
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message, "can't create " + file + ": No such file or directory");
}

TEST_F(EncoderTest, TruncatesAndHonoursTheUmask) {
  const auto file = path("out.csv");
  std::ofstream(file) << "old content that is longer";
  const mode_t old_mask = ::umask(027);
  {
    auto enc = Encoder::create(file, Options{});
    ::umask(old_mask);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->write("new\r\n"));
  }
  EXPECT_EQ(read(file), "new\r\n");
  // The mode is applied only when a file is created; truncating an old one would keep its
  // permissions.
  fs::remove(file);
  ::umask(027);
  { ASSERT_TRUE(Encoder::create(file, Options{})); }
  ::umask(old_mask);
  // 0666 less 027 is 0640: the owner reads and writes, the group reads.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace qel_format_csv
