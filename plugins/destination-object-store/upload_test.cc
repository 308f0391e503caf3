#include "plugins/destination-object-store/upload.h"

#include <gtest/gtest.h>

#include "plugins/destination-object-store/tests/plugin.h"

namespace qel_destination_object_store {
namespace {

/// Records the calls an upload makes; fails the call named `fail_at`.
class Recorder : public ObjectWriter {
 public:
  explicit Recorder(std::string fail_at = "") : fail_at_(std::move(fail_at)) {}
  result::Result<void> put(std::string_view data) override { return call("put " + std::string(data)); }
  result::Result<void> begin() override { return call("begin"); }
  result::Result<void> part(int number, std::string_view data) override {
    return call("part " + std::to_string(number) + " " + std::string(data));
  }
  result::Result<void> complete() override { return call("complete"); }
  void abort() override { calls.push_back("abort"); }
  std::vector<std::string> calls;

 private:
  result::Result<void> call(std::string what) {
    calls.push_back(what);
    if (what == fail_at_) return result::fail("refused");
    return {};
  }
  std::string fail_at_;
};

TEST(Upload, OnePutBelowTheBufferPartsFromItsSizeOn) {
  testing::TempDir dir;
  using Calls = std::vector<std::string>;
  const struct {
    std::string data;
    Calls want;
  } cases[] = {
      {"", {"put "}},
      {"abc", {"put abc"}},
      {"abcd", {"begin", "part 1 abcd", "complete"}},
      {"abcdefghi", {"begin", "part 1 abcd", "part 2 efgh", "part 3 i", "complete"}},
      {"abcdefgh", {"begin", "part 1 abcd", "part 2 efgh", "complete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Recorder writer;
    ASSERT_TRUE(upload_file(dir.file("f", c.data), writer, "s3://b/k", 4));
    EXPECT_EQ(writer.calls, c.want);
  }
}

TEST(Upload, FailuresAbortAMultipartUploadAndNameTheLocation) {
  testing::TempDir dir;
  const std::string file = dir.file("f", "abcdefghi");
  const struct {
    std::string fail_at;
    std::vector<std::string> want;
  } cases[] = {
      {"begin", {"begin"}},
      {"part 2 efgh", {"begin", "part 1 abcd", "part 2 efgh", "abort"}},
      {"complete", {"begin", "part 1 abcd", "part 2 efgh", "part 3 i", "complete", "abort"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    Recorder writer(c.fail_at);
    auto got = upload_file(file, writer, "s3://b/k", 4);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "upload to s3://b/k failed: refused");
    EXPECT_EQ(writer.calls, c.want);
  }
  Recorder writer("put abc");
  EXPECT_EQ(upload_file(dir.file("g", "abc"), writer, "s3://b/k", 4).error().message,
            "upload to s3://b/k failed: refused");
  EXPECT_EQ(upload_file(dir.path().string(), writer, "s3://b/k", 4).error().message,
            "upload to s3://b/k failed: Is a directory");
  EXPECT_EQ(upload_file(dir.path().string() + "/none", writer, "s3://b/k", 4).error().message,
            "can't read " + dir.path().string() + "/none: No such file or directory");
}

}  // namespace
}  // namespace qel_destination_object_store
