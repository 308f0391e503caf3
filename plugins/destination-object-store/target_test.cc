/*
 * Runs a table of destination paths through `resolve_target` for the S3 backend and compares the
 * outcome as one text. Successful rows and refusals share the table, so each row shows a path
 * beside its exact result or its exact error message.
 */
#include "plugins/destination-object-store/target.h"

#include <gtest/gtest.h>

namespace qel_destination_object_store {
namespace {

using qel_protocol::Json;

// The row "///daily//out/" shows the three forms apart: leading slashes go, the key "daily//out/"
// keeps its inner and trailing ones, the object path is "daily/out", and the location follows the
// key.
TEST(Target, PathRulesAndTexts) {
  const Json with_bucket = {{"bucket", "b"}};
  // An empty object, not null: a connection that simply has no `bucket` entry.
  const Json without = Json::object();
  const struct {
    std::optional<std::string> path;
    Json connection;
    std::string want;  // "bucket|key|object path|location" or the error text
  } cases[] = {
      {"s3://reports/2026/q1", without, "reports|2026/q1|2026/q1|s3://reports/2026/q1"},
      {"/daily/out", with_bucket, "b|daily/out|daily/out|s3://b/daily/out"},
      {"///daily//out/", with_bucket, "b|daily//out/|daily/out|s3://b/daily//out/"},
      {"s3://b//x", without, "b|/x|x|s3://b//x"},
      {std::nullopt, with_bucket, "this destination needs `output.destination.path`"},
      {"s3://bucket", without, "`s3://bucket` has no object key after the bucket"},
      {"gs://b/k", with_bucket, "`gs://b/k` isn't a s3:// path"},
      {"S3://b/k", with_bucket, "`S3://b/k` isn't a s3:// path"},
      {"dir/a://b", with_bucket, "`dir/a://b` isn't a s3:// path"},
      {"daily/out", without, "`daily/out` has no s3:// prefix and the profile has no `bucket`"},
      {"daily/out", Json{{"bucket", ""}}, "`daily/out` has no s3:// prefix and the profile has no `bucket`"},
      // Refused: a bucket-level request, and keys that HTTP stacks collapse
      // into another object or another bucket.
      {"s3://bucket/", without, "`s3://bucket/` names no object: the key after the bucket is empty"},
      {"s3://bucket///", without, "`s3://bucket///` names no object: the key after the bucket is empty"},
      {"/", with_bucket, "`/` names no object: the key after the bucket is empty"},
      {"reports/../../other/x.csv", with_bucket,
       "`reports/../../other/x.csv` has a `..` segment in its object key; write the key without `.` and `..`"},
      {"s3://b/./x", without, "`s3://b/./x` has a `.` segment in its object key; write the key without `.` and `..`"},
      {"s3://b/x/..", without,
       "`s3://b/x/..` has a `..` segment in its object key; write the key without `.` and `..`"},
      {"s3:///x", without, "`s3:///x` names no bucket"},
      {"s3://b/a..b/.x", without, "b|a..b/.x|a..b/.x|s3://b/a..b/.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(none)"));
    auto got = resolve_target(Backend::S3, c.path, c.connection);
    // Joining the four fields lets one comparison cover them all. A row that expects an error also
    // fails when a target comes back, because the joined text can't equal the message.
    EXPECT_EQ(got ? got->bucket + "|" + got->key + "|" + got->object_path + "|" + got->location
                  : got.error().message,
              c.want);
  }
}

}  // namespace
}  // namespace qel_destination_object_store
