#include "xls/workbook.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace xls {
namespace {

namespace fs = std::filesystem;

// Inputs that once crashed the reader: each must give a value or an error.
TEST(Workbook, BrokenFilesAreRefused) {
  for (const auto& e : fs::directory_iterator(fs::path(QEL_SOURCE_DIR) / "libs/xls/testdata")) {
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto book = Workbook::from_bytes(bytes);
    if (book)
      for (std::size_t s = 0; s < book->sheet_names().size(); ++s) (void)book->rows(s);
  }
}

TEST(Workbook, NotACompoundFile) {
  auto book = Workbook::from_bytes("PK\x03\x04 not a legacy workbook");
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().message, "not a legacy workbook: no compound-file signature");
}

// A container whose Workbook stream is a chain of two sectors pointing at
// each other, declared long: read to its size, the loop would repeat the
// same sectors over and over (up to 128 times the file's size).
TEST(Workbook, ALoopingSectorChainIsRefused) {
  std::string file(5 * 512, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(file.data() + at, &v, 2); };
  const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(file.data(), signature, 8);
  put16(0x1E, 9);  // 512-byte sectors
  put16(0x20, 6);
  put32(0x2C, 1);  // one FAT sector: sector 0
  put32(0x30, 1);  // the directory: sector 1
  put32(0x38, 4096);
  put32(0x3C, 0xFFFFFFFE);
  put32(0x44, 0xFFFFFFFE);
  for (std::size_t i = 0; i < 109; ++i) put32(0x4C + i * 4, i == 0 ? 0 : 0xFFFFFFFF);
  const std::size_t fat = 512, dir = 1024;
  for (std::size_t i = 0; i < 128; ++i) put32(fat + i * 4, 0xFFFFFFFF);
  put32(fat + 0, 0xFFFFFFFD);
  put32(fat + 4, 0xFFFFFFFE);
  put32(fat + 8, 3);  // sector 2 -> 3 -> 2 -> ...
  put32(fat + 12, 2);
  // Directory: the root, then the Workbook stream starting at sector 2.
  file[dir + 0x42] = 5;
  put32(dir + 0x74, 0xFFFFFFFE);
  const std::string name = "Workbook";
  for (std::size_t i = 0; i < name.size(); ++i) put16(dir + 128 + i * 2, static_cast<std::uint16_t>(name[i]));
  put16(dir + 128 + 0x40, static_cast<std::uint16_t>((name.size() + 1) * 2));
  file[dir + 128 + 0x42] = 2;
  put32(dir + 128 + 0x74, 2);
  put32(dir + 128 + 0x78, 60000);
  auto book = Workbook::from_bytes(file);
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().message, "the workbook's container has a looping sector chain");
}

}  // namespace
}  // namespace xls
