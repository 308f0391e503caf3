/*
 * Checks the file output stream against real files in a fresh temporary directory, which each test
 * removes at its end. One test compares the file with everything written through and around the
 * buffer, and the other checks that a symbolic link is refused.
 */
#include "columnar/io.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace columnar::io {
namespace {

TEST(FileOutputStream, KeepsEveryByteThroughTheBufferAndAroundIt) {
  char dir[] = "/tmp/columnar_io_XXXXXX";
  // Fills in the X characters in place, so the template has to be a writable array.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/out.bin";
  std::string want;
  {
    auto out = FileOutputStream::open(path);
    ASSERT_TRUE(out) << out.error().message;
    // Small writes fill the buffer, a large one passes it, then small again.
    for (std::size_t size : {3u, 5000u, 70000u, 1u, 200000u, 7u}) {
      std::string chunk(size, static_cast<char>('a' + size % 26));
      // The 70000 and 200000 byte chunks each push out what is pending and bypass the buffer; the
      // last 7 bytes wait for close.
      ASSERT_TRUE((*out)->write(std::as_bytes(std::span(chunk.data(), chunk.size()))));
      want += chunk;
    }
    // The position is 275011 here, counting the 7 bytes still pending.
    EXPECT_EQ((*out)->position(), static_cast<int64_t>(want.size()));
    ASSERT_TRUE((*out)->close());
    EXPECT_FALSE((*out)->write(std::as_bytes(std::span(want.data(), 1))));
  }
  auto back = Buffer::map_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string_view(), want);
  std::filesystem::remove_all(dir);

  auto bad = FileOutputStream::open("/nonexistent-dir/x.arrow");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "can't create /nonexistent-dir/x.arrow: No such file or directory");
}

TEST(FileOutputStream, NeverWritesThroughALink) {
  char dir[] = "/tmp/columnar_io_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string victim = std::string(dir) + "/victim";
  { std::ofstream(victim) << "keep"; }
  std::filesystem::create_symlink(victim, std::string(dir) + "/0.arrow");
  auto out = FileOutputStream::open(std::string(dir) + "/0.arrow");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "can't create " + std::string(dir) + "/0.arrow: Too many levels of symbolic links");
  // The target keeps its text, so the refused open didn't truncate it either.
  EXPECT_EQ(Buffer::map_file(victim)->as_string_view(), "keep");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace columnar::io
