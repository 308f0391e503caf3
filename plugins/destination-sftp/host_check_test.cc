/*
 * Tests the host-key decision by writing small known-hosts files and asking a fresh HostCheck
 * about made-up key blobs. The fixture owns one temporary path and three blobs; its helper writes
 * the file first and builds the check second, because the constructor is what reads the file. From
 * there the tests go through pinned fingerprints, known-hosts verdicts, certificates and the order
 * of the offered algorithms. Refusal texts are compared whole, so a change of wording has to be
 * made here too.
 */
#include "plugins/destination-sftp/host_check.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "codec/base64.h"
#include "plugins/destination-sftp/wire.h"
#include "testsupport/scoped_env.h"

namespace destination_sftp::host_check {
namespace {

// Two SSH wire strings, each behind a four-byte length with the high byte first: "ssh-rsa" follows
// 0, 0, 0, 7. Only the type name has to be readable; the 32 fill bytes just tell keys apart.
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

class HostCheckTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  HostCheck check(const std::string& lines, bool accept = false, std::optional<std::string> pinned = {}) {
    // The temporary stream closes at the end of this statement, so the lines are on disk before
    // the constructor reads them.
    std::ofstream(path_) << lines;
    return HostCheck({"h", 2222, path_, std::move(pinned), accept});
  }
  // The type field is "x" on purpose: the reader takes a key's type from inside the blob, not from
  // this field.
  std::string line(const std::string& key) { return "[h]:2222 x " + codec::base64::encode(key) + "\n"; }

  std::string path_ = (std::filesystem::temp_directory_path() / ("qel_host_check_" + std::to_string(::getpid())))
                          .string();
  std::string ed_ = blob("ssh-ed25519", 'a'), ed2_ = blob("ssh-ed25519", 'b'), rsa_ = blob("ssh-rsa", 'c');
};

TEST_F(HostCheckTest, Fingerprint) {
  const std::string fp = wire::fingerprint(ed_);
  EXPECT_TRUE(fp.starts_with("SHA256:"));
  EXPECT_EQ(fp.size(), 7u + 43u);  // 32 bytes in unpadded Base64
  EXPECT_EQ(fp.find('='), std::string::npos);
}

TEST_F(HostCheckTest, PinnedFingerprintAloneDecides) {
  const std::string fp = wire::fingerprint(ed_);
  // The file lists only another key, yet the pin accepts this one.
  EXPECT_EQ(check(line(ed2_), false, fp).verdict(ed_), std::nullopt);
  EXPECT_EQ(check("", false, fp.substr(7)).verdict(ed_), std::nullopt);
  // The file lists this very key and unknown hosts are let in, but the pin still refuses. Its
  // prefix is compared with regard to case, so "sha256:" gets a second prefix in the text.
  EXPECT_EQ(check(line(ed_), true, "sha256:" + fp.substr(7)).verdict(ed_),
            "the server's host key is " + fp + ", not the pinned `host_key_fingerprint` SHA256:sha256:" + fp.substr(7));
}

TEST_F(HostCheckTest, KnownHostsVerdicts) {
  const std::string fp = wire::fingerprint(ed_);
  const std::string not_in = "the host key of h:2222 (" + fp + ") isn't in " + path_ +
                             "; add it (ssh-keyscan) or pin `host_key_fingerprint: " + fp + "`";
  EXPECT_EQ(check(line(ed_)).verdict(ed_), std::nullopt);
  EXPECT_EQ(check(line(rsa_) + line(ed_)).verdict(ed_), std::nullopt);
  // A listed key of another type is no mismatch, just a key that isn't there.
  EXPECT_EQ(check(line(rsa_)).verdict(ed_), not_in);
  EXPECT_EQ(check("h x " + codec::base64::encode(ed_) + "\n").verdict(ed_), not_in);
  EXPECT_EQ(check(line(ed2_) + line(ed_), true).verdict(ed_),
            "the host key of h:2222 doesn't match " + path_ +
                " (line 1 holds a different ssh-ed25519 key); refusing to connect — it may have changed or be spoofed");
  // Let in on trust only when the file says nothing at all about the host.
  auto unknown = check("g x " + codec::base64::encode(ed2_) + "\n", true);
  EXPECT_EQ(unknown.verdict(ed_), std::nullopt);
  ASSERT_TRUE(unknown.warning());
  EXPECT_NE(unknown.warning()->find(fp), std::string::npos);
  // An RSA line already makes the host a known one, so `accept` doesn't apply.
  EXPECT_EQ(check(line(rsa_), true).verdict(ed_), not_in);
  EXPECT_EQ(check("[h]:2222 x AAAA!\n", true).verdict(ed_),
            "the host key of h:2222 doesn't match " + path_ +
                " (line 1 holds a key that doesn't decode); refusing to connect — it may have changed or be spoofed");
}

TEST_F(HostCheckTest, RefusesCertificates) {
  // The key itself is listed, so the certificate flag alone causes the refusal.
  EXPECT_EQ(check(line(ed_)).check(ed_, true), "the server presented a certificate; QEL only checks plain host keys");
}

TEST_F(HostCheckTest, OffersTheListedAlgorithmsFirst) {
  EXPECT_EQ(check("").host_key_algorithms(),
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  // One listed RSA key moves all three RSA signature algorithms to the front, in file order before
  // Ed25519.
  EXPECT_EQ(check(line(rsa_) + line(ed_)).host_key_algorithms(),
            "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521");
  // Key types a server already showed are passed over when asking again.
  EXPECT_EQ(check("").host_key_algorithms({"ssh-ed25519", "ecdsa-sha2-nistp256"}),
            "ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  // Passing over the key type "ssh-rsa" also drops both rsa-sha2 algorithms, which leaves nothing
  // to offer.
  EXPECT_EQ(check("").host_key_algorithms({"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                           "ecdsa-sha2-nistp521", "ssh-rsa"}),
            "");
}

TEST(HomeKnownHosts, FollowsHome) {
  testsupport::ScopedEnv home("HOME", "/somewhere");
  EXPECT_EQ(home_known_hosts(), "/somewhere/.ssh/known_hosts");
}

}  // namespace
}  // namespace destination_sftp::host_check
