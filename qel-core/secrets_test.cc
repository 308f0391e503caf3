/*
 * Drives the masking stages one at a time: collect picks secret values out of an environment
 * array, with_escaped_forms adds their escaped spellings, and mask_with replaces each listed value
 * in a text with five asterisks. Those tests pass their lists explicitly, so they share no state
 * and can run in any order. The process-wide pair set_enabled and mask reads the real environment
 * instead, so its steps are checked in sequence inside a child process.
 */
#include "qel-core/secrets.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel_core::secrets {
namespace {

// Taking the list by value lets the terminating null be appended without changing the caller's
// table; the array then has the layout of environ.
std::vector<std::string> collect_from(std::vector<const char*> env) {
  env.push_back(nullptr);
  return collect(env.data());
}

TEST(Collect, KeepsLongEnoughSecretValuesLongestFirst) {
  struct Case {
    std::string_view name;
    std::vector<const char*> env;
    std::vector<std::string> want;
  };
  // The minimum length is in characters, not bytes: three two-byte characters make six bytes and
  // are still dropped, while four make eight bytes and are kept.
  const Case cases[] = {
      {"three characters are not a secret, four are", {"QEL_SECRET_A=abc", "QEL_SECRET_B=abcd"}, {"abcd"}},
      {"three two-byte characters are not a secret", {"QEL_SECRET_A=\xC3\xA9\xC3\xA9\xC3\xA9"}, {}},
      {"four two-byte characters are", {"QEL_SECRET_A=\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
       {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}},
      {"malformed bytes count one each", {"QEL_SECRET_A=\xE0\x80\x80\xFF"}, {"\xE0\x80\x80\xFF"}},
      {"the bare prefix is a name too", {"QEL_SECRET_=secret"}, {"secret"}},
      {"other names are not secrets",
       {"QEL_SECRE=secret", "qel_secret_a=secret", "XQEL_SECRET_A=secret", "PASSWORD=secret"},
       {}},
      {"longest first, ties in environment order",
       {"QEL_SECRET_A=bbbb", "QEL_SECRET_B=longer-one", "QEL_SECRET_C=aaaa"},
       {"longer-one", "bbbb", "aaaa"}},
      {"a value set twice is kept once",
       {"QEL_SECRET_A=same", "QEL_SECRET_B=diff", "QEL_SECRET_C=same"},
       {"same", "diff"}},
      {"a value may hold '='", {"QEL_SECRET_A=a=b=c"}, {"a=b=c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_from(c.env), c.want);
  }
}

TEST(MaskWith, ReplacesEverySecretInListOrder) {
  struct Case {
    std::string_view name;
    std::vector<const char*> env;
    std::string text;
    std::string want;
  };
  // Each secret is replaced throughout before the next is tried, so list order decides overlaps.
  // With abcd first, "abcdef" becomes "*****ef", which no longer contains cdef. In the run of nine
  // letters, matches at offsets 0 and 4 give ten asterisks and leave one letter over.
  const Case cases[] = {
      {"no secret", {"QEL_SECRET_A=hunter2"}, "nothing to see", "nothing to see"},
      {"every occurrence", {"QEL_SECRET_A=hunter2"}, "hunter2 and hunter2.", "***** and *****."},
      {"the longer secret goes first",
       {"QEL_SECRET_A=abcd", "QEL_SECRET_B=abcdefgh"},
       "x abcdefgh y abcd",
       "x ***** y *****"},
      {"left to right without overlap", {"QEL_SECRET_A=aaaa"}, "aaaaaaaaa", "**********a"},
      {"equal lengths: the earlier variable wins the overlap",
       {"QEL_SECRET_A=abcd", "QEL_SECRET_B=cdef"},
       "abcdef",
       "*****ef"},
      {"equal lengths, the other order",
       {"QEL_SECRET_B=cdef", "QEL_SECRET_A=abcd"},
       "abcdef",
       "ab*****"},
      {"multi-byte text around a secret", {"QEL_SECRET_A=p\xC3\xA4ss"}, "\xC3\xBC p\xC3\xA4ss \xC3\xBC",
       "\xC3\xBC ***** \xC3\xBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_with(collect_from(c.env), c.text), c.want);
  }
}

TEST(MaskWith, EscapedFormsOfASecretAreMaskedToo) {
  const auto secrets = with_escaped_forms(collect_from({"QEL_SECRET_A=a\"b\\c\nd\te", "QEL_SECRET_B=plain"}));
  // The escaped spelling has 13 bytes against 9 raw ones, so it comes first. "plain" has nothing
  // to escape and is listed once.
  EXPECT_EQ(secrets, (std::vector<std::string>{"a\\\"b\\\\c\\nd\\te", "a\"b\\c\nd\te", "plain"}));
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"raw a\"b\\c\nd\te!", "raw *****!"},
      {R"({"vars":{"k":"a\"b\\c\nd\te"}})", R"({"vars":{"k":"*****"}})"},
      {"plain and \"plain\"", "***** and \"*****\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_with(secrets, c.text), c.want);
  }
}

TEST(MaskWith, ReturnsAnUnmaskedLineWithoutCopying) {
  const std::vector<std::string> secrets = {"hunter2"};
  // 200 characters are too many for the string's inline storage in common libraries, so the text
  // sits on the heap and a move keeps its address. A short string would change address even when
  // moved.
  std::string line(200, 'x');
  const char* buffer = line.data();
  const std::string out = mask_with(secrets, std::move(line));
  EXPECT_EQ(out.data(), buffer);
}

// The only test that touches the process-wide state; it runs as one story.
// The list is built once per process, so what this test sees depends on
// whether an earlier test masked a line. It runs in a fresh process of its
// own (gtest's "threadsafe" death-test style re-executes the binary for this
// one test) and reports through the exit status.
int switch_and_secret_list() {
  ::setenv("QEL_SECRET_MASK_TEST_EARLY", "early-secret", 1);

  set_enabled(false);
  if (mask("early-secret") != "early-secret") return 1;

  // Masking was off, so the environment has not been read yet; threads race
  // to read it first.
  ::setenv("QEL_SECRET_MASK_TEST_WHILE_OFF", "while-off-secret", 1);
  set_enabled(true);
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element; the totals are read only
  // after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(i);
        if (mask(n + " early-secret / while-off-secret") != n + " ***** / *****") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  if (wrong != std::vector<int>(8, 0)) return 2;

  // The list is fixed now.
  ::setenv("QEL_SECRET_MASK_TEST_LATE", "late-secret", 1);
  // A value set after the first masked call passes through unchanged, even though its name has the
  // right prefix.
  if (mask("late-secret") != "late-secret") return 3;

  // The switch must still work once the list exists: the same value that was masked above now
  // comes back as it is.
  set_enabled(false);
  if (mask("early-secret") != "early-secret") return 4;
  return 0;
}

TEST(Mask, ProcessWideSwitchAndSecretList) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Return codes 1 to 4 name the step that failed. The empty pattern accepts whatever the child
  // prints.
  EXPECT_EXIT(std::exit(switch_and_secret_list()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel_core::secrets
