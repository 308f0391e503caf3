/*
 * Runs names through `check_remote_name` and compares the full message, covering control
 * characters at the start, middle and end of the ASCII range as well as a two-byte one. Accepted
 * names include blanks, accented letters and a no-break space.
 */
#include "qel-protocol/plugin/remote_name.h"

#include <string>

#include <gtest/gtest.h>

namespace qel_protocol::plugin {
namespace {

TEST(CheckRemoteName, RefusesControlCharactersAnywhere) {
  using namespace std::string_literals;
  // The NUL case needs the `s` suffix: a plain literal would end at the NUL, and the name would
  // shrink to an acceptable "nul".
  const struct {
    std::string name;
    const char* error;  // empty: accepted
  } cases[] = {
      {"out/r.csv", ""},
      {"dir with blanks/Ümlaut €.csv", ""},
      {"nul\0evil.csv"s, "the remote path `nul\\x00evil.csv` holds a control character (\\x00)"},
      {"a\r\nDELE x", "the remote path `a\\x0d\\x0aDELE x` holds a control character (\\x0d)"},
      {"tab\there", "the remote path `tab\\x09here` holds a control character (\\x09)"},
      {"del\x7f", "the remote path `del\\x7f` holds a control character (\\x7f)"},
      {"c1\xc2\x85next", "the remote path `c1\\u0085next` holds a control character (\\u0085)"},
      {"latin \xc2\xa0ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_remote_name(c.name, "remote path");
    if (*c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().message;
    }
  }
}

}  // namespace
}  // namespace qel_protocol::plugin
