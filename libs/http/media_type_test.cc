#include "http/media_type.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(MediaType, ByExtensionInAnyCase) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const auto& c : {
           Case{"q1.csv", "text/csv"},
           Case{"a.TXT", "text/plain"},
           Case{"a.tsv", "text/plain"},
           Case{"a.Dat", "text/plain"},
           Case{"a.json", "application/json"},
           Case{"Sales.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
           Case{"a.parquet", "application/vnd.apache.parquet"},
           Case{"data.tar.gz", "application/octet-stream"},
           Case{"notes.", "application/octet-stream"},
           Case{"README", "application/octet-stream"},
           Case{"", "application/octet-stream"},
       }) {
    EXPECT_EQ(media_type(c.name), c.type) << c.name;
  }
}

}  // namespace
}  // namespace http
