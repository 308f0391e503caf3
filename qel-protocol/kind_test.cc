/*
 * Pins down which kind words and executable names are accepted, and that the JSON reader is
 * stricter than `Kind::parse`. Refused inputs run in loops, with a trace naming the one that
 * failed.
 */
#include "qel-protocol/kind.h"

#include <gtest/gtest.h>

#include "qel-protocol/msg.h"

namespace qel_protocol {
namespace {

TEST(Kind, ParseTakesSingularAndPluralWordsExactly) {
  EXPECT_EQ(Kind::parse("source"), Kind::Source);
  EXPECT_EQ(Kind::parse("sources"), Kind::Source);
  EXPECT_EQ(Kind::parse("formats"), Kind::Format);
  EXPECT_EQ(Kind::parse("destinations"), Kind::Destination);
  // Wrong case, a trailing space, empty text and one letter too many each miss the exact
  // comparison.
  for (const char* bad : {"Format", "format ", "", "destinationss"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Kind::parse(bad), std::nullopt);
  }
}

TEST(Kind, JsonFormTakesOnlySingularWords) {
  EXPECT_EQ(kind_from_json(Json("format")), Kind::Format);
  EXPECT_EQ(kind_to_json(Kind::Destination), Json("destination"));
  // The whole refusal text is compared, so the order of the listed words counts too.
  EXPECT_EQ(kind_from_json(Json("formats")).error().message,
            "unknown variant `formats`, expected one of `source`, `format`, `destination`");
  for (const Json& bad : {Json(1), Json(true), Json(nullptr), Json::array()}) {
    EXPECT_FALSE(kind_from_json(bad)) << bad;
  }
}

TEST(ExecutableName, BuildsAndParsesBack) {
  EXPECT_EQ(executable_name(Kind::Destination, "azure_blob"), "qel-destination-azure_blob");
  // Building doesn't check the name; the parser refuses this result, as the first bad entry below
  // shows for another kind.
  EXPECT_EQ(executable_name(Kind::Source, ""), "qel-source-");
  using Parsed = std::optional<std::pair<Kind, std::string>>;
  EXPECT_EQ(parse_executable_name("qel-format-csv"), (Parsed{{Kind::Format, "csv"}}));
  EXPECT_EQ(parse_executable_name("qel-formats-csv"), (Parsed{{Kind::Format, "csv"}}));
  EXPECT_EQ(parse_executable_name("qel-format-fixed_width"), (Parsed{{Kind::Format, "fixed_width"}}));
  EXPECT_EQ(parse_executable_name("qel-source-7"), (Parsed{{Kind::Source, "7"}}));
  // These cover a missing name, a missing dash, forbidden characters in the name, a misspelt kind
  // and a prefix that is in capitals or not at the start.
  for (const char* bad : {"qel-format-", "qel-format", "qel-", "qel-format-a-b", "qel-format-Csv",
                          "qel-format-csv.exe", "qel-fromat-csv", "QEL-format-csv", "xqel-format-csv",
                          "qel-format-c sv", "qel-format-caf\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_executable_name(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace qel_protocol
