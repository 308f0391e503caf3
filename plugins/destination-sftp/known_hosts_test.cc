/*
 * Tests the known-hosts reader at two levels: pattern matching on plain strings, through a table
 * of cases, and whole files written to a temporary path and read back. Helpers make the key blobs
 * and hashed host entries, so no real keys are needed. The file fixture has a single path that
 * each write replaces and that is removed after the test. Expected line numbers start at 1 and
 * count comments, blank lines and skipped entries.
 */
#include "plugins/destination-sftp/known_hosts.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "codec/base64.h"


namespace destination_sftp::known_hosts {
namespace {

// Puts the type name and 32 fill bytes each behind a four-byte length, high byte first. `read`
// takes the type from the first string, so that one must be right; the fill only makes keys
// differ.
std::string blob(const std::string& type, char fill) {
  std::string out;
  const auto put = [&](const std::string& s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    out += s;
  };
  put(type);
  put(std::string(32, fill));
  return out;
}

/// "|1|salt|hash" for `name`, as ssh-keygen -H writes it.
std::string hashed(const std::string& name) {
  // A constant salt of 20 bytes, the length of a SHA-1 digest, gives the same entry on each run.
  const std::string salt(20, 's');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), digest, &size);
  return "|1|" + codec::base64::encode(salt) + "|" + codec::base64::encode({reinterpret_cast<char*>(digest), size});
}

TEST(KnownHosts, HostName) {
  EXPECT_EQ(host_name("h", 22), "h");
  EXPECT_EQ(host_name("h", 2222), "[h]:2222");
}

TEST(KnownHosts, MatchesPatternsAsOpenSshDoes) {
  // Plain "h" and "[h]:2222" don't stand in for each other in either direction. The row with
  // hashed("h") and "H" passes because the name is put in lower case before it is hashed.
  const struct {
    std::string patterns, name;
    int match;
  } cases[] = {
      {"h", "h", 1},
      {"other,h", "h", 1},
      {"H.Example", "h.example", 1},
      {"h.example", "H.EXAMPLE", 1},
      {"*.example", "h.example", 1},
      {"h?", "h1", 1},
      {"[h]:2222", "[h]:2222", 1},
      {"h", "[h]:2222", 0},
      {"[h]:2222", "h", 0},
      {"[h]:*", "[h]:2222", 1},
      {"*,!h", "h", -1},
      {"!h", "h", -1},
      {"!h", "g", 0},
      {"hx", "h", 0},
      {hashed("[h]:2222"), "[h]:2222", 1},
      {hashed("h"), "H", 1},
      {hashed("h"), "[h]:2222", 0},
      {"|1|bad|bad", "h", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns + " / " + c.name);
    EXPECT_EQ(match_patterns(c.patterns, c.name), c.match);
  }
}

class KnownHostsFile : public ::testing::Test {
 protected:
  // Returns the path so that a call can be handed straight to `read`.
  std::string write(const std::string& text) {
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_ = (std::filesystem::temp_directory_path() / ("qel_known_hosts_" + std::to_string(::getpid())))
                          .string();
};

TEST_F(KnownHostsFile, CollectsTheHostsKeysInOrder) {
  const std::string ed = codec::base64::encode(blob("ssh-ed25519", 'a'));
  const std::string rsa = codec::base64::encode(blob("ssh-rsa", 'b'));
  const auto listing = read(write("# a comment h ssh-ed25519 " + ed + "\n"
                                  "\n"
                                  "h\tssh-rsa  " + rsa + " comment\r\n"
                                  "g ssh-ed25519 " + ed + "\n"
                                  "@cert-authority h ssh-ed25519 " + ed + "\n"
                                  "@revoked * ssh-ed25519 " + ed + "\n"
                                  "@other h ssh-ed25519 " + ed + "\n"
                                  "h ssh-ed25519\n"
                                  + hashed("h") + " ssh-ed25519 " + ed + "\n"),
                            "h");
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_EQ(listing->keys.size(), 2u);
  EXPECT_EQ(listing->keys[0].type, "ssh-rsa");
  EXPECT_EQ(listing->keys[0].line, 3);
  EXPECT_EQ(listing->keys[1].type, "ssh-ed25519");
  EXPECT_EQ(listing->keys[1].line, 9);
  ASSERT_EQ(listing->revoked.size(), 1u);
  EXPECT_EQ(listing->revoked[0].line, 6);
  EXPECT_TRUE(listing->covered);
}

TEST_F(KnownHostsFile, CoverageAndFailures) {
  const std::string ed = codec::base64::encode(blob("ssh-ed25519", 'a'));
  // The "*" would match, but the negation leaves the host without keys and still covered.
  auto negated = read(write("!h,* ssh-ed25519 " + ed + "\n"), "h");
  ASSERT_TRUE(negated);
  EXPECT_TRUE(negated->keys.empty());
  EXPECT_TRUE(negated->covered);

  auto other = read(write("g ssh-ed25519 " + ed + "\n"), "h");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->covered);

  // A broken key on another host's line doesn't matter; on ours it does.
  EXPECT_TRUE(read(write("g ssh-ed25519 AAAA!!\n"), "h"));
  auto broken = read(write("g ssh-ed25519 " + ed + "\nh ssh-ed25519 AAAA!!\n"), "h");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "line 2 holds a key that doesn't decode");

  auto missing = read(path_ + ".none", "h");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->keys.empty());
  EXPECT_FALSE(missing->covered);
}

}  // namespace
}  // namespace destination_sftp::known_hosts
