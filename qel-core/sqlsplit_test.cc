#include "qel-core/sqlsplit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel_core::sqlsplit {

// Names a statement in failure messages.
void PrintTo(const Statement& s, std::ostream* os) { *os << s.line << ": " << s.sql; }

namespace {

// The expected text has lost its semicolon and the white space around it, while a comment that
// stands beside real text is kept. A piece made of nothing but blanks and comments yields no
// statement, so the second semicolon of `;;` adds nothing.
TEST(Split, CutsAtSemicolonsOutsideQuotesAndComments) {
  struct Case {
    std::string_view name;
    std::string_view script;
    std::vector<Statement> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"only blanks, semicolons and comments", " ;\n;; -- x\n/* y */ ;\u3000", {}},
      {"no empty statements", "select 1;;select 2;", {{"select 1", 1}, {"select 2", 1}}},
      {"text after the last semicolon", "select 1; select 2", {{"select 1", 1}, {"select 2", 1}}},
      {"quoted semicolon with a doubled quote",
       "select 'a;b''c'; select 2",
       {{"select 'a;b''c'", 1}, {"select 2", 1}}},
      {"double quotes and backquotes", "select \"a;\"\"b\", `c;``d`; x", {{"select \"a;\"\"b\", `c;``d`", 1}, {"x", 1}}},
      {"no backslash escapes in plain strings", "select 'a\\'; select 2", {{"select 'a\\'", 1}, {"select 2", 1}}},
      {"unclosed quote runs to the end", "select 1; select 'a; b", {{"select 1", 1}, {"select 'a; b", 1}}},
      {"dollar quotes", "do $$ a; b $$; do $fn$ c; $$ d; $fn$; x",
       {{"do $$ a; b $$", 1}, {"do $fn$ c; $$ d; $fn$", 1}, {"x", 1}}},
      {"positional parameters open nothing", "select $1; select $2", {{"select $1", 1}, {"select $2", 1}}},
      {"dollar tags are case-sensitive", "do $A$ x; $a$ y; $A$; z", {{"do $A$ x; $a$ y; $A$", 1}, {"z", 1}}},
      {"a tag that never closes is ordinary", "select $abc; select 2", {{"select $abc", 1}, {"select 2", 1}}},
      {"unclosed dollar quote runs to the end", "select 1; do $$ a; b", {{"select 1", 1}, {"do $$ a; b", 1}}},
      {"a leading comment gives its line", "-- note\nselect 1", {{"-- note\nselect 1", 1}}},
      {"blank line and indentation", "select 1;\n\n   select 2", {{"select 1", 1}, {"select 2", 3}}},
      {"carriage returns are white space", "select 1;\r\n\r\n  select 2\r\n", {{"select 1", 1}, {"select 2", 3}}},
      {"a trailing line comment stays", "select 1 -- done", {{"select 1 -- done", 1}}},
      {"a semicolon in a line comment", "select 1 -- a; b\n; select 2", {{"select 1 -- a; b", 1}, {"select 2", 2}}},
      {"nested block comments", "select /* a /* b; */ c; */ 1; select 2", {{"select /* a /* b; */ c; */ 1", 1}, {"select 2", 1}}},
      {"/*/ does not close", "select /*/ ; */ 1", {{"select /*/ ; */ 1", 1}}},
      {"an unclosed block comment swallows the rest",
       "select 1; /* a /* b */ select 2; select 3",
       {{"select 1", 1}}},
      {"quotes inside comments do nothing", "select 1 /* ' */; select 2 -- \"\n; x",
       {{"select 1 /* ' */", 1}, {"select 2 -- \"", 1}, {"x", 2}}},
      {"Unicode white space is trimmed", "\u00a0select 1\u2003;\u3000select 2\u0085", {{"select 1", 1}, {"select 2", 1}}},
      {"multi-byte text is ordinary", "select 'é;ü'; select 'ß'", {{"select 'é;ü'", 1}, {"select 'ß'", 1}}},
  };
  for (const auto& c : cases) {
    // Rows share one assertion, so a failure would not say which of them broke without the name in
    // the trace.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.script), c.want);
  }
}

// PostgreSQL honours backslash escapes in E'...' strings, so a \' there does
// not close the string and the ";" after it is text, not a statement end.
TEST(Split, HonoursBackslashesInEscapeStrings) {
  struct Case {
    std::string_view name;
    std::string_view script;
    std::vector<Statement> want;
  };
  // The C++ literals double the backslashes. In the third row the SQL string holds two
  // backslashes, an escaped one, so the quote after them closes the string and the semicolon
  // splits. In `namE` the letter belongs to the identifier, so the backslash is ordinary text and
  // the next quote closes.
  const Case cases[] = {
      {"escaped quote", "select E'it\\'s; x'; select 2", {{"select E'it\\'s; x'", 1}, {"select 2", 1}}},
      {"lower-case e", "select e'it\\'s; x'; select 2", {{"select e'it\\'s; x'", 1}, {"select 2", 1}}},
      {"escaped backslash ends before the quote", "select E'a\\\\'; select 2",
       {{"select E'a\\\\'", 1}, {"select 2", 1}}},
      {"doubled quote", "select E'a''b;c'; select 2", {{"select E'a''b;c'", 1}, {"select 2", 1}}},
      {"after punctuation", "select (E'\\';'); select 2", {{"select (E'\\';')", 1}, {"select 2", 1}}},
      {"at the start", "E'\\';'; x", {{"E'\\';'", 1}, {"x", 1}}},
      {"E ending an identifier is no prefix", "select namE'\\'; select 2", {{"select namE'\\'", 1}, {"select 2", 1}}},
      {"unclosed runs to the end", "select 1; select E'\\'; x", {{"select 1", 1}, {"select E'\\'; x", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.script), c.want);
  }
}

// The result starts at the first character that is neither white space nor inside a comment.
// Whatever follows stays untouched, including the later `-- e`.
TEST(StripLeadingComments, LeavesWhatFollowsAsAView) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A lone `-` opens no comment and has to come back as it is. The unclosed case has two openers
  // and one closer, so the outer comment runs to the end and nothing remains.
  const Case cases[] = {
      {"", ""},
      {"  -- only a comment", ""},
      {"/* unclosed /* */", ""},
      {"-- a\n  /* b /* c */ d */\n\tselect 1 -- e", "select 1 -- e"},
      {"/*/ x */select", "select"},
      {"-", "-"},
      {"\u2028select", "select"},
      {"select /* not leading */", "select /* not leading */"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view got = strip_leading_comments(c.text);
    EXPECT_EQ(got, c.want);
    // This holds for empty results too: they must point at the end of the input, so returning a
    // default-constructed view for a text of comments would fail here.
    EXPECT_EQ(got.data() + got.size(), c.text.data() + c.text.size());  // a suffix, not a copy
  }
}

// Leading blanks, comments and opening parentheses are skipped and case is ignored before the
// words are compared. Input without a word, such as `(((`, is `Other`.
TEST(Classify, ReadsTheFirstWords) {
  struct Case {
    std::string_view sql;
    StatementKind want;
  };
  // `create temp` alone is `Other` but `create temporary table` is `TempSetup`, so a word must
  // follow the temporary keyword. `or` has to be followed by `replace`. A `with` is searched
  // beyond its first words, since a writing statement may sit inside its parentheses or after
  // them.
  const Case cases[] = {
      {"  ((SELECT 1", StatementKind::Read},
      {"WITH x AS (select 1) select * from x", StatementKind::Read},
      {"-- why\n/* how */ select 1", StatementKind::Read},
      {"select\u00a0now()", StatementKind::Read},
      {"select*from t", StatementKind::Other},
      {"insert into t values (1)", StatementKind::Other},
      {"create table t (x int)", StatementKind::Other},
      {"create or replace view v as select 1", StatementKind::Other},
      {"Create Or Replace Temporary View v as select 1", StatementKind::TempSetup},
      {"create temp table t as select 1", StatementKind::TempSetup},
      {"create temporary table", StatementKind::TempSetup},
      {"create temp", StatementKind::Other},
      {"create or replace temp table t", StatementKind::TempSetup},
      {"create or temp table t", StatementKind::Other},
      {"", StatementKind::Other},
      {"-- nothing", StatementKind::Other},
      {"(((", StatementKind::Other},
      // A `with` that writes is no read, whatever its last statement is.
      {"with x as (insert into t values (1) returning id) select * from x", StatementKind::Other},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT count(*) FROM d", StatementKind::Other},
      {"with u as (update t set x = 1 returning x) select 1", StatementKind::Other},
      {"with u as (update t as tt set x = 1) select 1", StatementKind::Other},
      {"with m as (merge into t using s on true when matched then do nothing) select 1", StatementKind::Other},
      {"with x as (select 1) insert into t select * from x", StatementKind::Other},
      // Words in texts, comments and names don't count.
      {"with x as (select 'insert into t' as s, \"delete\" from t) select * from x", StatementKind::Read},
      {"with x as (select $$update t set a = 1$$) /* delete from t */ select 1 -- insert into t\n",
       StatementKind::Read},
      {"with x as (select last_update, updated_set from t) select * from x", StatementKind::Read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(classify(c.sql), c.want);
  }
}

}  // namespace
}  // namespace qel_core::sqlsplit
