/*
 * Checks which paths `expand` rewrites and which it leaves alone.
 */
#include "plugins/destination-sftp/home.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"

namespace destination_sftp::home {
namespace {

TEST(HomeExpand, ReplacesALeadingTildeOnly) {
  // `directory` asks HOME first, so setting it makes the expected paths independent of the account
  // that runs the test.
  testsupport::ScopedEnv env("HOME", "/home/ada");
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"~/.ssh/id_ed25519", "/home/ada/.ssh/id_ed25519"},
      {"~", "/home/ada/"},
      {"/etc/ssh/key", "/etc/ssh/key"},
      {"keys/~/k", "keys/~/k"},
      {"~bob/.ssh/key", "~bob/.ssh/key"},
      {"~.ssh", "~.ssh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(expand(c.path), c.want);
  }
}

}  // namespace
}  // namespace destination_sftp::home
