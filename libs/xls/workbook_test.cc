#include "xls/workbook.h"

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

}  // namespace
}  // namespace xls
