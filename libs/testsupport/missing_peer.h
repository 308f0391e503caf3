#pragma once
// Test helper: what a test does when a peer it needs (a server, a reference
// program, a Python or npm package) is missing. By hand that is a skip that
// says what to start or install. Under CI (the variable `CI` set and not
// empty) it is a failure: there the set-up installs and starts every peer,
// so a skip would only hide a broken set-up.
//
//   if (!server) QEL_PEER_MISSING("no test PostgreSQL server: run scripts/test");
//
// Usable wherever GTEST_SKIP is: a test body or a fixture's SetUp.

#include <cstdlib>

#include <gtest/gtest.h>

namespace testsupport {

/// Whether the tests run under CI, where every peer must be there.
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace testsupport

#define QEL_PEER_MISSING(why)                                                           \
  do {                                                                                  \
    if (::testsupport::in_ci()) GTEST_FAIL() << (why) << " (CI is set: peers must be there)"; \
    GTEST_SKIP() << (why);                                                              \
  } while (false)
