/* The floor of bench/xlsx_export_bench.sh: the export's rows fetched with
 * libpq (a cursor, 50,000 rows a fetch) and written straight through
 * libxlsxwriter in constant-memory mode, with the cell kinds and number
 * formats qel writes. Usage: xlsx_export_floor CONNINFO QUERY OUT.xlsx */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xlsxwriter.h>

/* Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so
   the leap day falls at the end. 1970-01-01 becomes year 1969 with doy 306 and doe 135080, and 4 *
   146097 + 135080 - 719468 is 0. */
static long days_from_civil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (long)doe - 719468;
}

/* The spreadsheet serial of an ISO date or timestamp, where 25569 is 1970-01-01. A plain date
   leaves the time at zero; "1970-01-02 12:00:00" gives 25570.5. */
static double serial(const char *text) {
  int y, mo, d, h = 0, mi = 0;
  double s = 0;
  sscanf(text, "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &s);
  return days_from_civil(y, mo, d) + 25569 + (h * 3600 + mi * 60 + s) / 86400.0;
}

static void check(PGconn *conn, PGresult *res) {
  if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) {
    fprintf(stderr, "%s", PQerrorMessage(conn));
    exit(1);
  }
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  PGconn *conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "%s", PQerrorMessage(conn));
    return 1;
  }
  /* Constant-memory mode flushes each row when a later one begins, so rows must be written in
     ascending order. */
  lxw_workbook_options options = {.constant_memory = LXW_TRUE, .tmpdir = NULL, .use_zip64 = LXW_TRUE};
  lxw_workbook *book = workbook_new_opt(argv[3], &options);
  lxw_worksheet *sheet = workbook_add_worksheet(book, "export");
  lxw_format *bold = workbook_add_format(book);
  format_set_bold(bold);
  lxw_format *date = workbook_add_format(book);
  format_set_num_format(date, "yyyy-mm-dd");
  lxw_format *date_time = workbook_add_format(book);
  format_set_num_format(date_time, "yyyy-mm-dd hh:mm:ss");

  /* A cursor declared without "with hold" lives only inside a transaction. */
  PGresult *res = PQexec(conn, "begin");
  check(conn, res);
  PQclear(res);
  /* The fixed text takes 34 characters, so 64 leaves room for it and the NUL. */
  char *declare = malloc(strlen(argv[2]) + 64);
  sprintf(declare, "declare rows no scroll cursor for %s", argv[2]);
  res = PQexec(conn, declare);
  check(conn, res);
  PQclear(res);
  lxw_row_t row = 0;
  for (;;) {
    res = PQexec(conn, "fetch 50000 from rows");
    check(conn, res);
    const int rows = PQntuples(res), columns = PQnfields(res);
    /* An empty result still carries its column names, so the header is written even when there are
       no rows. */
    if (row == 0)
      for (int c = 0; c < columns; ++c) worksheet_write_string(sheet, 0, c, PQfname(res, c), bold);
    for (int r = 0; r < rows; ++r) {
      ++row;
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(res, r, c)) continue;
        const char *v = PQgetvalue(res, r, c);
        /* Kinds go by position, so QUERY must return text in columns 4, 5 and 9, a date in 6, a
           timestamp in 7 and numbers elsewhere. */
        switch (c) {
          case 4: case 5: case 9: worksheet_write_string(sheet, row, c, v, NULL); break;
          case 6: worksheet_write_number(sheet, row, c, serial(v), date); break;
          case 7: worksheet_write_number(sheet, row, c, serial(v), date_time); break;
          default: worksheet_write_number(sheet, row, c, strtod(v, NULL), NULL); break;
        }
      }
    }
    PQclear(res);
    /* Only an empty fetch ends the loop; a short one is followed by another. */
    if (rows == 0) break;
  }
  PQfinish(conn);
  return workbook_close(book) == LXW_NO_ERROR ? 0 : 1;
}
