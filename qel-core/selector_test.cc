/*
 * Runs resolve against one small project whose names collide on purpose, so that each expected
 * result shows which meaning of a term wins. Successful selectors are compared by report name and
 * order; failing ones by their full message, and once by the folders held in the error. Nothing is
 * shared between tests, since each builds its own project.
 */
#include "qel-core/selector.h"

#include <gtest/gtest.h>

namespace qel_core::selector {
namespace {

using project::Project;
using project::Report;

Report report(std::string name, std::vector<std::string> folder,
              std::vector<std::string> tags = {}) {
  Report r;
  r.name = std::move(name);
  r.folder = std::move(folder);
  r.tags = std::move(tags);
  return r;
}

// Reports in name order, as the loader leaves them.
Project sample() {
  // "finance" is both a report and a folder, "daily" both a tag and a last segment, and "eu" ends
  // two folders. "empty" is a folder that holds no report.
  Project p;
  p.reports = {report("a.b", {}),
               report("day_fin", {"finance", "daily"}, {"fin"}),
               report("eu_sales", {"sales", "eu"}, {"daily"}),
               report("finance", {}),
               report("monthly", {"finance", "monthly"}, {"fin", "month"}),
               report("q", {"ops", "eu"}),
               report("zed", {"finance"}, {"fin"})};
  p.folders = {{"finance"}, {"finance", "daily"}, {"finance", "monthly"}, {"ops"},
               {"ops", "eu"}, {"sales"}, {"sales", "eu"}, {"\u00e9t\u00e9"}, {"x", "\u00e9t\u00e9"},
               {"empty"}};
  return p;
}

std::vector<std::string> names(const std::vector<const Report*>& picked) {
  std::vector<std::string> out;
  for (const Report* r : picked) out.push_back(r->name);
  return out;
}

TEST(Resolve, PicksInProjectOrder) {
  // The project must outlive the results, which point into its reports.
  const Project p = sample();
  struct Case {
    const char* selector;
    std::vector<std::string> want;
  };
  // In "monthly tag:fin monthly" the first term picks monthly, the tag adds day_fin and zed, and
  // the repeat adds nothing; sorting then puts day_fin in front.
  const Case cases[] = {
      {"zed monthly", {"monthly", "zed"}},
      {"monthly,zed", {"monthly", "zed"}},
      {"monthly;\u3000zed\t", {"monthly", "zed"}},
      {"finance", {"finance"}},  // a report's name before the folder of that name
      {"finance.", {}},          // the folder segments [finance, ""]: nothing, no error
      {"finance.monthly", {"monthly"}},
      {"tag:fin", {"day_fin", "monthly", "zed"}},
      {"tag:nope", {}},
      {"tag:", {}},
      {"daily", {"eu_sales"}},  // a tag before a folder's last segment
      {"a.b", {"a.b"}},         // a name with a dot is a name first
      {"monthly tag:fin monthly", {"day_fin", "monthly", "zed"}},
      {"sales", {"eu_sales"}},  // one folder: its reports and its subfolders'
      {"empty", {}},
      {" ,; ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto got = resolve(p, c.selector);
    // Must be an ASSERT, because the next line dereferences the result. The streamed error is
    // evaluated only on failure, when there is one to read.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(names(*got), c.want);
  }
}

TEST(Resolve, Errors) {
  const Project p = sample();
  struct Case {
    const char* selector;
    const char* text;
  };
  // One unknown term fails the whole selector although its neighbours match. The "tag:" prefix is
  // case-sensitive, so "Tag:fin" is looked up as an ordinary word.
  const Case cases[] = {
      {"monthly nothing zed", "selector `nothing` matches no report name, tag or folder"},
      {"Tag:fin", "selector `Tag:fin` matches no report name, tag or folder"},
      {"eu",
       "\"eu\" matches more than one location \u2014 use the dotted form to disambiguate:\n"
       "  ops.eu     (reports/ops/eu/)\n"
       "  sales.eu   (reports/sales/eu/)"},
      // Width counts bytes, filling counts characters.
      {"\u00e9t\u00e9",
       "\"\u00e9t\u00e9\" matches more than one location \u2014 use the dotted form to "
       "disambiguate:\n"
       "  \u00e9t\u00e9       (reports/\u00e9t\u00e9/)\n"
       "  x.\u00e9t\u00e9     (reports/x/\u00e9t\u00e9/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto got = resolve(p, c.selector);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
  }
  auto amb = resolve(p, "eu");
  ASSERT_FALSE(amb);
  // Checks the error's data as well, so that callers can rely on the folder segments without
  // parsing the message.
  const auto* a = std::get_if<SelectorError::Ambiguous>(&amb.error().error);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->folders, (std::vector<std::vector<std::string>>{{"ops", "eu"}, {"sales", "eu"}}));
}

}  // namespace
}  // namespace qel_core::selector
