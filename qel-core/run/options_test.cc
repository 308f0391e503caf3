/*
 * Pins down the JSON form of the run options: once with nothing set, as the complete text, and
 * once with some options set, key by key.
 */
#include "qel-core/run/options.h"

#include <gtest/gtest.h>

namespace qel_core::run {
namespace {

using date::literals::operator""_d;
using date::literals::operator""_y;

TEST(Params, NoOptionsGiveThirteenKeysWithNulls) {
  const auto params = RunOptions{}.params(2024_y / 3 / 5_d);
  // Comparing the dumped text checks the order of the keys as well as their values, and the zero
  // padding of month and day.
  EXPECT_EQ(params.dump(),
            R"({"selector":null,"set":null,"schedule":null,"target":null,"profile":null,)"
            R"("vars":{},"run_date":"2024-03-05","timezone":null,"output_name":null,)"
            R"("output_path":null,"dry_run":false,"preview":null,"accept_schema_change":false})");
}

TEST(Params, VarsInNameOrderAndEveryOptionInItsPlace) {
  RunOptions options;
  // "b" goes in before "a", so the expected order can't come from insertion.
  options.vars.emplace("b", "2");
  options.vars.emplace("a", "1");
  options.selector = "sales";
  options.preview = 100;
  options.timezone = "Europe/Berlin";
  options.interactive = true;  // not part of the parameters
  const auto params = options.params(2025_y / 12 / 31_d);
  EXPECT_EQ(params["vars"].dump(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(params["preview"].get<int>(), 100);
  EXPECT_EQ(params["selector"].get<std::string>(), "sales");
  EXPECT_EQ(params["run_date"], "2025-12-31");
  EXPECT_EQ(params.size(), 13u);
}

}  // namespace
}  // namespace qel_core::run
