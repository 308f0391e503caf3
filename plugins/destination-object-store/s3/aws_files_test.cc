/*
 * Checks how the shared files' texts become profiles and sessions, and how expiry times are read.
 * Both tests work on literal strings, so neither depends on files or environment variables.
 */
#include "plugins/destination-object-store/s3/aws_files.h"

#include <gtest/gtest.h>

#include "plugins/destination-object-store/s3/aws_sources.h"

namespace qel_destination_object_store::s3 {
namespace {

TEST(AwsFiles, SectionsOfBothFilesAndWhichWins) {
  const auto files = AwsFiles::parse(
      "# keys\n[default]\naws_access_key_id = CRED\n[dev]\nAWS_Secret_Access_Key=s = with = signs \n",
      "; settings\n[default]\nregion = eu-west-1\naws_access_key_id = CONF\n"
      "[profile dev]\nregion=ap-southeast-2\ns3 =\n  max_concurrent_requests = 20\n"
      "[dev]\nregion = ignored: config sections need `profile `\n"
      "[sso-session corp]\nsso_region = us-east-1\n");
  EXPECT_EQ(files.profile("default"), (AwsSettings{{"aws_access_key_id", "CRED"}, {"region", "eu-west-1"}}));
  // The region comes from `[profile dev]`, the key name is lower-cased, and the indented line is
  // skipped, which leaves `s3` with an empty value.
  EXPECT_EQ(files.profile("dev"),
            (AwsSettings{{"aws_secret_access_key", "s = with = signs"}, {"region", "ap-southeast-2"}, {"s3", ""}}));
  // A session name isn't a profile name: the two live in separate maps.
  EXPECT_EQ(files.profile("corp"), std::nullopt);
  EXPECT_EQ(files.sso_session("corp"), (AwsSettings{{"sso_region", "us-east-1"}}));
  EXPECT_EQ(files.profile("missing"), std::nullopt);
}

TEST(AwsFiles, ExpirationTimes) {
  EXPECT_EQ(detail::parse_iso8601("2026-01-01T00:00:00Z"), 1767225600);
  EXPECT_EQ(detail::parse_iso8601("2026-01-01T00:00:00.123Z"), 1767225600);
  // 02:00 at +02:00 is midnight UTC, so 7200 seconds are taken off.
  EXPECT_EQ(detail::parse_iso8601("2026-01-01T02:00:00+02:00"), 1767225600);
  // A time without a zone reads as UTC.
  EXPECT_EQ(detail::parse_iso8601("2026-01-01T00:00:00"), 1767225600);
  EXPECT_EQ(detail::parse_iso8601("tomorrow"), std::nullopt);
  // After the seconds only a fraction, an offset, "Z" or the end may follow, not a space.
  EXPECT_EQ(detail::parse_iso8601("2026-01-01T00:00:00 UTC"), std::nullopt);
}

}  // namespace
}  // namespace qel_destination_object_store::s3
