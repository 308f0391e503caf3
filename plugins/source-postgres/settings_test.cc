/*
 * Tests `read` from the outside: each case builds a small JSON connection object and compares the
 * resulting fields, or the error text, with what is expected. Port and timeout run from tables,
 * where SCOPED_TRACE names the failing row. The certificate test also needs the file system, where
 * it makes a FIFO and an oversized file in a scratch folder and removes them at the end.
 */
#include "plugins/source-postgres/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace source_postgres::settings {
namespace {

using Json = nlohmann::ordered_json;

// Covers the three outcomes of a port: taken as written, ignored because of its type, or refused
// with one of two messages, one for text and one for numbers.
TEST(Settings, Port) {
  struct Case {
    const char* name;
    Json port;
    std::optional<std::uint16_t> want;  // none: fails with `error`
    // The expected `port_text` when `want` is set, else the whole error message.
    std::string text_or_error;
  };
  // The plain numbers here are C++ ints, so they are stored as signed JSON integers. "5433.0" goes
  // through the parser, which makes it a float; it is refused although its value is whole.
  const Case cases[] = {
      {"text", "5433", 5433, "5433"},
      {"text with plus", "+5433", 5433, "+5433"},
      {"number", 5433, 5433, "5433"},
      {"zero", 0, 0, "0"},
      {"boolean", true, kDefaultPort, "5432"},
      {"null", nullptr, kDefaultPort, "5432"},
      {"list", Json::array({1}), kDefaultPort, "5432"},
      {"text with blank", "54 32", std::nullopt, "invalid `port` `54 32`"},
      {"negative text", "-1", std::nullopt, "invalid `port` `-1`"},
      {"text too large", "65536", std::nullopt, "invalid `port` `65536`"},
      {"empty text", "", std::nullopt, "invalid `port` ``"},
      {"plus alone", "+", std::nullopt, "invalid `port` `+`"},
      {"negative number", -1, std::nullopt, "`port` must be a number"},
      {"fraction", 5432.5, std::nullopt, "`port` must be a number"},
      {"whole float", Json::parse("5433.0"), std::nullopt, "`port` must be a number"},
      {"number too large", 70000, std::nullopt, "`port` must be a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inner braces hold a string and a value, which nlohmann reads as one object member.
    // `read` is the function of this namespace and hides the POSIX one from unistd.h.
    auto got = read(Json{{"port", c.port}});
    if (c.want) {
      // ASSERT ends the test here, because the lines below dereference `got`.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->port, *c.want);
      EXPECT_EQ(got->port_text, c.text_or_error);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.text_or_error);
    }
  }
}

// A bad timeout must not fail the read: it ends as nullopt, and connect_timeout() falls back to
// 30.
TEST(Settings, ConnectTimeout) {
  struct Case {
    Json value;
    std::optional<std::uint64_t> want;
  };
  // `{}` as the second member means nullopt. The last two rows sit on the edge of 64 bits:
  // 18446744073709551615 is the largest value that fits, and one more is refused.
  const Case cases[] = {{"10", 10},   {10, 10},          {"+7", 7},      {0, 0},
                        {"abc", {}},  {-5, {}},          {2.5, {}},      {"", {}},
                        {true, {}},   {"18446744073709551616", {}}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto got = read(Json{{"connect_timeout", c.value}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->connect_timeout_s, c.want);
    // Keeps a written 0 apart from an absent value: 0 stays 0 and doesn't become 30.
    EXPECT_EQ(got->connect_timeout(), c.want.value_or(30));
  }
  auto none = read(Json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->connect_timeout(), 30u);
}

TEST(Settings, TextSettingsAndAddress) {
  auto defaults = read(Json::object());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->address(), "localhost:5432/");
  EXPECT_EQ(defaults->sslmode, SslMode::Prefer);

  // Empty strings for `host` and `sslmode` act as if the keys were missing, and `dbname` stands in
  // for `database`.
  auto empty_host = read(Json{{"host", ""}, {"port", "6543"}, {"dbname", "sales"}, {"sslmode", ""}});
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->address(), "localhost:6543/sales");
  EXPECT_EQ(empty_host->sslmode, SslMode::Prefer);

  // With both names given `database` wins, and a numeric `schema` is dropped without an error.
  auto both = read(Json{{"host", "/run/pg"}, {"database", "a"}, {"dbname", "b"}, {"role", "r"}, {"schema", 5}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->database, "a");
  EXPECT_EQ(both->host, "/run/pg");
  EXPECT_EQ(both->role, "r");
  EXPECT_EQ(both->schema, std::nullopt);
}

TEST(Settings, SslModesAndRootCertificate) {
  EXPECT_EQ(read(Json{{"sslmode", "verify-full"}})->sslmode, SslMode::VerifyFull);
  EXPECT_EQ(read(Json{{"sslmode", "verify-ca"}})->sslmode, SslMode::VerifyCa);
  EXPECT_EQ(read(Json{{"sslmode", "require"}})->sslmode, SslMode::Require);
  EXPECT_EQ(read(Json{{"sslmode", "disable"}})->sslmode, SslMode::Disable);
  // Mode names are case-sensitive.
  EXPECT_EQ(read(Json{{"sslmode", "Require"}}).error().message,
            "unknown `sslmode` `Require` (disable, prefer, require, verify-ca, verify-full)");

  // The file is read before the mode is looked at, even for "disable", and
  // the port before either.
  EXPECT_EQ(read(Json{{"sslmode", "disable"}, {"sslrootcert", "/nonexistent/ca.pem"}}).error().message,
            "can't read sslrootcert /nonexistent/ca.pem: No such file or directory");
  EXPECT_EQ(read(Json{{"sslmode", "bogus"}, {"sslrootcert", "/nonexistent/ca.pem"}}).error().message,
            "can't read sslrootcert /nonexistent/ca.pem: No such file or directory");
  EXPECT_EQ(read(Json{{"port", "x"}, {"sslrootcert", "/nonexistent/ca.pem"}}).error().message, "invalid `port` `x`");

  // A readable regular file without a PEM block gets past read_file, so the text comes from
  // OpenSSL. Only its reason is matched, not the codes around it.
  auto not_pem = read(Json{{"sslrootcert", QEL_SOURCE_DIR "/CMakeLists.txt"}});
  ASSERT_FALSE(not_pem);
  EXPECT_NE(not_pem.error().message.find("no start line"), std::string::npos) << not_pem.error().message;

  // Opening a directory read-only succeeds on Linux, so this message comes from the file type
  // check and not from open.
  auto directory = read(Json{{"sslrootcert", "/tmp"}});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "can't read sslrootcert /tmp: Is a directory");

  // Nothing that would be read for ever, or wait for a writer.
  const auto scratch = std::filesystem::temp_directory_path() / ("qel-pg-settings-" + std::to_string(::getpid()));
  // The process id in the name keeps test processes that run at the same time apart; mkfifo fails
  // if its path already exists.
  std::filesystem::create_directories(scratch);
  const auto fifo = scratch / "fifo", huge = scratch / "huge.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Creates the empty file first, since resize_file needs an existing one.
  std::ofstream(huge).close();
  // 17 MiB is one above the limit, so the size check refuses the file before a byte is read.
  std::filesystem::resize_file(huge, 17u << 20);
  const std::pair<std::string, std::string> refused[] = {{"/dev/zero", "not a regular file"},
                                                         {fifo.string(), "not a regular file"},
                                                         {huge.string(), "larger than 16 MiB"}};
  for (const auto& [path, why] : refused) {
    auto got = read(Json{{"sslrootcert", path}});
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message, "can't read sslrootcert " + path + ": " + why);
  }
  std::filesystem::remove_all(scratch);
}

}  // namespace
}  // namespace source_postgres::settings
