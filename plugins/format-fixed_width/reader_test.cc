// Real readers of what the plugin writes: a COBOL program compiled by
// GnuCOBOL reads the records with the layout's own PIC clauses, and Python
// slices them by character offsets.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "plugins/format-fixed_width/tests/session.h"
#include "testsupport/command.h"
#include "testsupport/temp_dir.h"

namespace qel_format_fixed_width {
namespace {

using qel_protocol::Json;
using testing::batch;
using testing::Row;
using testing::Session;
using testsupport::TempDir;

/// Runs `command`; its standard output, or a failure naming the status.
std::string run(const std::string& command) {
  auto run = testsupport::run_command(command);
  // A command that can't start has no output to compare, so the exception ends the test here.
  if (!run.started) throw std::runtime_error("can't run " + command);
  // Not fatal: the test goes on with whatever was printed. Since cobc is run with 2>&1, its
  // messages show up in this failure too.
  if (run.status != 0) ADD_FAILURE() << command << " exited with " << run.status << ": " << run.out;
  // A member of a local isn't moved implicitly on return, so without std::move the whole output
  // would be copied.
  return std::move(run.out);
}

// Each row holds edge cases for the layout. Amounts are in cents: 123456789 fills all nine digits
// of 9(7)V99. The null name must become ten spaces. -0.004 rounds to zero at two decimals and at
// one, so its minus sign must go. 999.94 fills S9(3)V9 as 999.9, while 999.95 would round up to
// 1000.0 and need a fifth digit.
const std::vector<Row> kRows = {
    {1, "Ann", 1250, -12.34},
    {2, std::nullopt, 0, 12.3},
    {3, "Zo\u00eb", 123456789, -0.004},
    {4, "Max", 99, 999.94},
};

// The layout, in the same PIC clauses the COBOL record description uses.
const Json kLayout = Json::parse(R"j([
  {"name": "id", "picture": "9(5)"},
  {"name": "name", "picture": "X(10)"},
  {"name": "amount", "picture": "9(7)V99"},
  {"name": "balance", "picture": "S9(5)V99"},
  {"name": "balance", "header": "delta", "picture": "S9(5)V99", "sign": "trailing"},
  {"name": "balance", "header": "lead", "picture": "S9(3)V9", "sign": "always"}
])j");

// The seven spaces after the opening parenthesis count: they put the first line in column 8 like
// the rest, as fixed-format COBOL needs. The fields take 5 + 10 + 9 + 7 + 8 + 5 = 44 bytes;
// R-BALANCE has no byte for its sign, the two SEPARATE fields have one each. Multiplying by 100 or
// 10 turns the implied decimals into whole numbers, so 12.3 prints as 1230, then as 123 for
// R-LEAD.
constexpr const char* kCobol = R"(       IDENTIFICATION DIVISION.
       PROGRAM-ID. READFW.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT IN-FILE ASSIGN TO WS-PATH
               ORGANIZATION IS LINE SEQUENTIAL.
       DATA DIVISION.
       FILE SECTION.
       FD IN-FILE.
       01 IN-REC.
          05 R-ID       PIC 9(5).
          05 R-NAME     PIC X(10).
          05 R-AMOUNT   PIC 9(7)V99.
          05 R-BALANCE  PIC S9(5)V99.
          05 R-DELTA    PIC S9(5)V99 SIGN TRAILING SEPARATE.
          05 R-LEAD     PIC S9(3)V9 SIGN LEADING SEPARATE.
       WORKING-STORAGE SECTION.
       01 WS-PATH    PIC X(256).
       01 WS-EOF     PIC X VALUE "N".
       01 E-NUM      PIC -(12)9.
       PROCEDURE DIVISION.
           ACCEPT WS-PATH FROM COMMAND-LINE
           OPEN INPUT IN-FILE
           PERFORM UNTIL WS-EOF = "Y"
             READ IN-FILE
               AT END MOVE "Y" TO WS-EOF
               NOT AT END
                 DISPLAY R-ID "|" FUNCTION TRIM(R-NAME) "|" NO ADVANCING
                 COMPUTE E-NUM = R-AMOUNT * 100
                 DISPLAY FUNCTION TRIM(E-NUM) "|" NO ADVANCING
                 COMPUTE E-NUM = R-BALANCE * 100
                 DISPLAY FUNCTION TRIM(E-NUM) "|" NO ADVANCING
                 COMPUTE E-NUM = R-DELTA * 100
                 DISPLAY FUNCTION TRIM(E-NUM) "|" NO ADVANCING
                 COMPUTE E-NUM = R-LEAD * 10
                 DISPLAY FUNCTION TRIM(E-NUM)
             END-READ
           END-PERFORM
           CLOSE IN-FILE
           STOP RUN.
)";

// The records end in a bare line feed to suit LINE SEQUENTIAL. For -12.34 the plugin writes
// 000123M, 0001234- and -0123, which COBOL must read back as -1234, -1234 and -123.
TEST(Readers, GnuCobolReadsTheRecordsWithTheSamePictures) {
  TempDir dir;
  const auto path = dir.file("orders.dat");
  {
    // The block ends the session, closing the plugin before another program opens the file.
    Session session;
    // latin1 keeps one byte per character, as COBOL's record offsets count.
    const auto got = session.write(path, {{"columns", kLayout}, {"line_ending", "\n"}, {"encoding", "latin1"}},
                                   {batch(kRows)});
    ASSERT_FALSE(got.error) << *got.error;
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // source before cobc reads it.
  std::ofstream(dir.file("readfw.cob")) << kCobol;
  // Overpunched signs are the EBCDIC convention: {, A-I positive; }, J-R negative.
  run("cobc -x -fsign=EBCDIC -o " + dir.file("readfw") + " " + dir.file("readfw.cob") + " 2>&1");
  // Amounts in cents, the lead column in tenths: rounded half up from the
  // source values, a negative zero written as zero.
  EXPECT_EQ(run(dir.file("readfw") + " " + path),
            "00001|Ann|1250|-1234|-1234|-123\n"
            "00002||0|1230|1230|123\n"
            "00003|Zo\xeb|123456789|0|0|0\n"
            "00004|Max|99|99994|99994|9999\n");
}

// Checks the exact characters of each cell, padding and header record included, where the COBOL
// test sees only values.
TEST(Readers, PythonSlicesRecordsByCharacterOffsets) {
  TempDir dir;
  const auto path = dir.file("orders.txt");
  {
    Session session;
    const auto got = session.write(path, {{"columns", kLayout}, {"header", true}, {"encoding", "latin1"}},
                                   {batch(kRows)});
    ASSERT_FALSE(got.error) << *got.error;
  }
  // newline='' keeps Python from turning CRLF into a line feed, so the real line endings are
  // checked. Dropping the last CRLF before the split avoids an empty final record. json.dumps
  // escapes non-ASCII, so the ë survives any output encoding.
  std::ofstream(dir.file("slice.py"))
      << "import json, sys\n"
         "widths = [int(w) for w in sys.argv[2:]]\n"
         "with open(sys.argv[1], encoding='cp1252', newline='') as f:\n"
         "    text = f.read()\n"
         "assert text.endswith('\\r\\n')\n"
         "rows = []\n"
         "for record in text[:-2].split('\\r\\n'):\n"
         "    assert len(record) == sum(widths), record\n"
         "    at, row = 0, []\n"
         "    for w in widths:\n"
         "        row.append(record[at:at + w])\n"
         "        at += w\n"
         "    rows.append(row)\n"
         "print(json.dumps(rows))\n";
  // The widths follow the layout's order and must change with it; a separate sign adds one, so
  // S9(5)V99 takes 7 overpunched and 8 with a trailing sign.
  const auto out = run("/usr/bin/python3 " + dir.file("slice.py") + " " + path + " 5 10 9 7 8 5");
  EXPECT_EQ(Json::parse(out), Json::parse(R"j([
    ["id   ", "name      ", "amount   ", "balance", "delta   ", "lead "],
    ["00001", "Ann       ", "000001250", "000123M", "0001234-", "-0123"],
    ["00002", "          ", "000000000", "000123{", "0001230+", "+0123"],
    ["00003", "Zo\u00eb       ", "123456789", "000000{", "0000000+", "+0000"],
    ["00004", "Max       ", "000000099", "009999D", "0099994+", "+9999"]
  ])j"));
}

}  // namespace
}  // namespace qel_format_fixed_width
