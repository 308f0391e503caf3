/*
 * Checks the buffered writer against real files in temporary directories, reading each back to see
 * which bytes were encoded and whether they had left the buffer yet.
 */
#include "encoding/text_file.h"

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace encoding {
namespace {

using testsupport::read_file;
using testsupport::TempDir;

TEST(TextFile, EncodesWholeTextsOrNothingOfThem) {
  TempDir dir;
  const auto path = dir.file("out.txt");
  {
    auto file = TextFile::create(path, Encoding::Windows1252);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->append("caf\u00e9|"));
    // "ok " can be encoded but must be dropped with the rest: the file has the euro byte 80
    // straight after the bar.
    EXPECT_FALSE(file->append("ok \u4e2d"));  // no CJK in windows-1252
    EXPECT_TRUE(file->append("\u20ac"));
  }  // closing writes out the buffer
  EXPECT_EQ(read_file(path), "caf\xe9|\x80");

  // Opening the same path again truncates it, so the empty read below shows that nothing was
  // written yet.
  auto utf8 = TextFile::create(path, Encoding::Utf8);
  ASSERT_TRUE(utf8);
  const std::string big(TextFile::kBufferBytes, 'x');
  EXPECT_TRUE(utf8->append("\u4e2d"));
  EXPECT_TRUE(utf8->spill());
  EXPECT_EQ(read_file(path), "");  // under the buffer size: still queued
  // 3 queued bytes and 8192 more make 8195, past the limit, so the next spill writes them all.
  EXPECT_TRUE(utf8->append(big));
  EXPECT_TRUE(utf8->spill());
  EXPECT_EQ(read_file(path), "\u4e2d" + big);
}

TEST(TextFile, CreateNamesThePathAndTheReason) {
  TempDir dir;
  auto file = TextFile::create(dir.file("no/such/dir.txt"), Encoding::Utf8);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "can't create " + dir.file("no/such/dir.txt") + ": No such file or directory");
}

TEST(TextFile, WritableLabels) {
  EXPECT_EQ(writable(" Latin1 "), Encoding::Windows1252);
  EXPECT_EQ(writable("utf8"), Encoding::Utf8);
  for (std::string_view label : {"utf-16le", "utf-16be", "utf-16", "replacement", "iso-2022-kr", "nope"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(writable(label));
  }
}

}  // namespace
}  // namespace encoding
