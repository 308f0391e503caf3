/*
 * Tests lookup tables at two levels. The name and column helpers are called directly, while whole
 * loads are sent to the plugin's child process as requests and record batches and then checked by
 * querying the table. The load tests share a helper that sends one complete load and one that
 * builds a batch with a column of each supported type.
 */
#include "plugins/source-postgres/lookup.h"

#include <gtest/gtest.h>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "plugins/source-postgres/tests/plugin_fixture.h"

namespace source_postgres::testing {
namespace {

TEST(Lookup, NamesAndColumns) {
  EXPECT_EQ(*lookup::relation_name("Sales_2024"), "qel_lookup_Sales_2024");
  // The bad names are an empty one, one with a letter outside ASCII, and ones with characters that
  // would end or split an unquoted SQL name.
  for (const char* bad : {"", "a b", "a-b", "é", "a;drop"})
    EXPECT_EQ(lookup::relation_name(bad).error().message, fmt::format("`{}` isn't a valid table name", bad));
  EXPECT_EQ(lookup::quote_ident("a\"b"), "\"a\"\"b\"");

  auto schema = columnar::schema({columnar::field("Flag", columnar::boolean()), columnar::field("n", columnar::int64()),
                                  columnar::field("x", columnar::float64()), columnar::field("d", columnar::date32()),
                                  columnar::field("say \"hi\"", columnar::utf8())});
  EXPECT_EQ(*lookup::column_definitions(*schema),
            R"("Flag" boolean, "n" bigint, "x" double precision, "d" date, "say ""hi""" text)");
  auto narrow = columnar::schema({columnar::field("n", columnar::int32())});
  EXPECT_EQ(lookup::column_definitions(*narrow).error().message, "can't load a column of type Int32");
}

class Load : public PluginTest {
 protected:
  // The order is part of the exchange: the request with the name, the batches, the end marker, and
  // only then the wait for the one reply.
  Response load(const std::string& name, const std::vector<columnar::RecordBatch>& batches) {
    child_->send(Request{Request::Load{name}});
    for (const auto& b : batches) child_->send_batch(b);
    child_->send(Request{Request::ResultSetEnd{}});
    return child_->reply();
  }

  // Makes one row per entry of `texts`, where nullopt stands for a null string; an empty list
  // gives a batch with the full schema and no rows.
  static columnar::RecordBatch sample(std::vector<std::optional<std::string>> texts) {
    columnar::StringBuilder s;
    columnar::Int64Builder n;
    columnar::DoubleBuilder x;
    columnar::BooleanBuilder b;
    columnar::Date32Builder d;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i]) s.append(*texts[i]);
      else s.append_null();
      // Starting at -1 covers a negative number and gives the rows a column to be sorted by.
      n.append(static_cast<std::int64_t>(i) - 1);
      // The values are a fraction with no exact binary form, a very large number and, from the
      // third row on, negative infinity.
      x.append(i == 0 ? 0.1 : i == 1 ? 1e300 : -1.0 / 0.0);
      b.append(i % 2 == 0);
      // Row 0 lies one day before the epoch and row 1 on it, so dates on the negative side are
      // covered.
      d.append(static_cast<std::int32_t>(i) - 1);
    }
    auto schema = columnar::schema({columnar::field("s", columnar::utf8()), columnar::field("n", columnar::int64()),
                                    columnar::field("x", columnar::float64()), columnar::field("b", columnar::boolean()),
                                    columnar::field("d", columnar::date32())});
    return *columnar::RecordBatch::make(schema, static_cast<std::int64_t>(texts.size()),
                                        {s.finish(), n.finish(), x.finish(), b.finish(), d.finish()});
  }
};

TEST_F(Load, RowsArriveUnchanged) {
  open();
  // The three texts are the hard cases for CSV: an empty string, a null, and a text holding a
  // quote, a comma and a line break.
  auto loaded = load("Codes", {sample({"", std::nullopt, "quote \" comma , line\nfeed"})});
  EXPECT_EQ(loaded.to_json(), R"({"type":"loaded","relation":"qel_lookup_Codes","rows":3})");
  // The sort on n restores the order of sample, as a query promises none by itself. The date is
  // cast to text so that the server's own reading of it is compared.
  auto r = execute("select s, s is null as missing, n, x, b, d::text as d from qel_lookup_Codes order by n");
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.rows(), 3);
  const auto& batch = r.batches[0];
  auto s = std::static_pointer_cast<columnar::StringArray>(batch.column(0));
  EXPECT_EQ(s->value(0), "");
  EXPECT_TRUE(s->is_null(1));
  EXPECT_EQ(s->value(2), "quote \" comma , line\nfeed");
  // The index follows the select list, where `missing` takes position 1, so x is column 3 and d
  // column 5.
  auto x = std::static_pointer_cast<columnar::DoubleArray>(batch.column(3));
  EXPECT_EQ(x->value(0), 0.1);
  EXPECT_EQ(x->value(1), 1e300);
  EXPECT_EQ(x->value(2), -1.0 / 0.0);
  auto d = std::static_pointer_cast<columnar::StringArray>(batch.column(5));
  EXPECT_EQ(d->value(0), "1969-12-31");
  EXPECT_EQ(d->value(1), "1970-01-01");

  // Loading the name again replaces the rows; no rows make an empty table.
  EXPECT_EQ(load("Codes", {sample({"x"})}).to_json(), R"({"type":"loaded","relation":"qel_lookup_Codes","rows":1})");
  // The lower-case name finds the table although the reply spelled it with a capital, since the
  // server folds unquoted names.
  EXPECT_EQ(execute("select * from qel_lookup_codes").rows(), 1);
  EXPECT_EQ(load("Codes", {sample({})}).to_json(), R"({"type":"loaded","relation":"qel_lookup_Codes","rows":0})");
  EXPECT_EQ(execute("select * from qel_lookup_codes").rows(), 0);
}

// No session is open for the first three loads, yet the bad name and the unsupported type are
// reported ahead of that. All loads go to the same child, so a refused one must leave it able to
// answer the next.
TEST_F(Load, RefusalsComeFirst) {
  EXPECT_EQ(error_of(load("bad name", {sample({"a"})})), "`bad name` isn't a valid table name");
  columnar::Int32Builder i;
  i.append(1);
  auto narrow = *columnar::RecordBatch::make(columnar::schema({columnar::field("i", columnar::int32())}), 1, {i.finish()});
  EXPECT_EQ(error_of(load("ok", {narrow})), "can't load a column of type Int32");
  EXPECT_EQ(error_of(load("ok", {sample({"a"})})), "no open session");
  open();
  // The load that was just refused for want of a session succeeds once one is open.
  EXPECT_EQ(load("ok", {sample({"a"})}).to_json(), R"({"type":"loaded","relation":"qel_lookup_ok","rows":1})");
}

}  // namespace
}  // namespace source_postgres::testing
