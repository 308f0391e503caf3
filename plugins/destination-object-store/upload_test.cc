/*
 * Drives `upload_file` with a writer that only records its calls, so that the tests can check
 * which requests go out, in what order and what follows a failure. Buffers of 4 bytes make a few
 * letters enough for several parts. Where the exact order matters, one part is in flight at a
 * time; the last test allows three and compares the parts without regard to order.
 */
#include "plugins/destination-object-store/upload.h"

#include <algorithm>
#include <mutex>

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
    // Number and content both enter the recorded text, so a case can pick one part to fail and see
    // which bytes it carried.
    return call("part " + std::to_string(number) + " " + std::string(data));
  }
  result::Result<void> complete() override { return call("complete"); }
  // Takes no lock: `upload_file` calls it only after the last part has been settled.
  void abort() override { calls.push_back("abort"); }
  std::vector<std::string> calls;

 private:
  result::Result<void> call(std::string what) {
    // Parts arrive from several threads at once, and `calls` is shared between them.
    std::lock_guard lock(mutex_);
    calls.push_back(what);
    if (what == fail_at_) return result::fail("refused");
    return {};
  }
  std::string fail_at_;
  std::mutex mutex_;
};

// With a buffer of 4, "abc" fits one put, while "abcd" already fills the buffer and becomes a
// multipart upload with a single part. "abcdefgh" ends exactly on a part, so no empty third part
// may follow.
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
    // One part in flight: each is settled before the next starts, which makes the recorded order
    // predictable.
    ASSERT_TRUE(upload_file(dir.write("f", c.data), writer, "s3://b/k", 4, 1));
    EXPECT_EQ(writer.calls, c.want);
  }
}

TEST(Upload, FailuresAbortAMultipartUploadAndNameTheLocation) {
  testing::TempDir dir;
  const std::string file = dir.write("f", "abcdefghi");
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
    // When part 2 is refused it is settled before the file is read on, so "part 3 i" never appears
    // in the expected calls.
    auto got = upload_file(file, writer, "s3://b/k", 4, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "upload to s3://b/k failed: refused");
    EXPECT_EQ(writer.calls, c.want);
  }
  Recorder writer("put abc");
  EXPECT_EQ(upload_file(dir.write("g", "abc"), writer, "s3://b/k", 4).error().message,
            "upload to s3://b/k failed: refused");
  // A directory can be opened but not read, so the error comes from the first fill and carries the
  // upload's prefix; the missing file below already fails to open.
  EXPECT_EQ(upload_file(dir.path().string(), writer, "s3://b/k", 4).error().message,
            "upload to s3://b/k failed: Is a directory");
  EXPECT_EQ(upload_file(dir.path().string() + "/none", writer, "s3://b/k", 4).error().message,
            "can't read " + dir.path().string() + "/none: No such file or directory");
}

TEST(Upload, PartsInFlightAtOnce) {
  testing::TempDir dir;
  // 17 letters: four full parts and a fifth with one letter.
  const std::string file = dir.write("f", "abcdefghijklmnopq");
  Recorder writer;
  ASSERT_TRUE(upload_file(file, writer, "s3://b/k", 4, 3));
  // Drops `begin` and `complete` at the ends; what remains is sorted because threads may record
  // their parts in any order.
  auto parts = std::vector<std::string>(writer.calls.begin() + 1, writer.calls.end() - 1);
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(writer.calls.front(), "begin");
  EXPECT_EQ(parts, (std::vector<std::string>{"part 1 abcd", "part 2 efgh", "part 3 ijkl", "part 4 mnop", "part 5 q"}));
  EXPECT_EQ(writer.calls.back(), "complete");

  // A failing part: the parts already on their way finish, then the abort.
  Recorder failing("part 2 efgh");
  // Part 2 is settled once part 4 is on its way, so the error surfaces with parts 3 and 4 still to
  // be waited for.
  EXPECT_EQ(upload_file(file, failing, "s3://b/k", 4, 3).error().message, "upload to s3://b/k failed: refused");
  EXPECT_EQ(failing.calls.back(), "abort");
  EXPECT_EQ(std::count(failing.calls.begin(), failing.calls.end(), "complete"), 0);
}

}  // namespace
}  // namespace qel_destination_object_store
