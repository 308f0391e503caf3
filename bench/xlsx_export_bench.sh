#!/usr/bin/env bash
# `qel run` of the export benchmark's rows (1,000,000 x 10 columns:
# integers, a decimal, a float, text, a date, a timestamp) from a throwaway
# PostgreSQL server into an XLSX workbook, against
#   (a) the floor: a C program fetching the rows with libpq and writing them
#       straight through libxlsxwriter in constant-memory mode
#       (bench/xlsx_export_floor.c, compiled here),
#   (b) Python XlsxWriter in constant-memory mode over a psycopg2 cursor,
#   (c) pandas read_sql + to_excel.
# One run each; every time includes the fetch. Then qel alone at 2,500,000
# rows (three sheets) for its peak memory: the resident memory of qel and
# every plugin it started, summed (bench/peak_memory.py). Checks that qel's
# workbook has every row and the floor's first row. Needs a release build,
# python3-xlsxwriter, python3-pandas and python3-psycopg2:
#
#   bench/xlsx_export_bench.sh [rows] [large rows]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rows=${1:-1000000}
large_rows=${2:-2500000}
build=$root/build/release
qel=$build/qel-cli/qel
. bench/lib.sh
need_built "$qel" "$build/plugins/source-postgres/qel-source-postgres" "$build/plugins/format-xlsx/qel-format-xlsx"

work=$(mktemp -d /tmp/qel-xlsx-bench.XXXXXX)
start_pg_bench_rows "$large_rows"
query="select * from bench_rows where id <= $rows order by id"
large_query="select * from bench_rows order by id"

gcc -O2 -o "$work/floor" bench/xlsx_export_floor.c -I/usr/include/postgresql -lpq -lxlsxwriter

# A project with one report writing query $1 to exports/export.xlsx, in
# project-$2; prints its directory.
project() {
  local dir=$work/project-$2
  mkdir -p "$dir/reports"
  pg_xlsx_project "$dir" xlsx_bench
  cat >"$dir/reports/export.yml" <<EOF
name: export
queries: [export]
output:
  format: xlsx
  destination: {profile: local, path: exports/export.xlsx}
EOF
  echo "$1" >"$dir/reports/export.sql"
  echo "$dir"
}
export QEL_SECRET_BENCH_PASSWORD=$PGPASSWORD
small_project=$(project "$query" small)
large_project=$(project "$large_query" large)

measure() { /usr/bin/python3 "$root/bench/peak_memory.py" "$@"; }

cat >"$work/xlsxwriter_export.py" <<'EOF'
import sys, psycopg2, xlsxwriter
conn = psycopg2.connect(sys.argv[1])
book = xlsxwriter.Workbook(sys.argv[3], {"constant_memory": True})
sheet = book.add_worksheet("export")
bold = book.add_format({"bold": True})
formats = {6: book.add_format({"num_format": "yyyy-mm-dd"}),
           7: book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})}
with conn.cursor(name="rows") as cur:
    cur.itersize = 50000
    cur.execute(sys.argv[2])
    row = 0
    for values in cur:
        if row == 0:
            sheet.write_row(0, 0, [d.name for d in cur.description], bold)
        row += 1
        for c, v in enumerate(values):
            if c in formats:
                sheet.write_datetime(row, c, v, formats[c])
            elif v is not None:
                sheet.write(row, c, float(v) if c == 2 else v)
book.close()
EOF
cat >"$work/pandas_export.py" <<'EOF'
import sys, warnings, psycopg2, pandas
warnings.simplefilter("ignore")  # pandas prefers SQLAlchemy connections
frame = pandas.read_sql(sys.argv[2], psycopg2.connect(sys.argv[1]))
frame.to_excel(sys.argv[3], sheet_name="export", index=False)
EOF

read -r t_floor _ _ < <(measure "$work/floor" "$conn" "$query" "$work/floor.xlsx")
read -r t_qel kb anon_kb < <(measure "$qel" -q run --project-dir "$small_project")
read -r t_xlsxwriter _ _ < <(measure /usr/bin/python3 "$work/xlsxwriter_export.py" "$conn" "$query" "$work/xlsxwriter.xlsx")
read -r t_pandas _ _ < <(measure /usr/bin/python3 "$work/pandas_export.py" "$conn" "$query" "$work/pandas.xlsx")
read -r t_large large_kb large_anon_kb < <(measure "$qel" -q run --project-dir "$large_project")

/usr/bin/python3 - "$small_project/exports/export.xlsx" "$work/floor.xlsx" "$rows" <<'EOF'
import sys, openpyxl
def head(path):
    sheet = openpyxl.load_workbook(path, read_only=True).worksheets[0]
    return sheet.max_row, [list(r) for r in sheet.iter_rows(min_row=1, max_row=2, values_only=True)]
(qel_rows, qel_head), (_, floor_head) = head(sys.argv[1]), head(sys.argv[2])
if qel_rows != int(sys.argv[3]) + 1 or qel_head != floor_head:
    sys.exit(f"qel's workbook differs from the floor's: {qel_rows} rows, {qel_head} against {floor_head}")
EOF

awk -v rows="$rows" -v large="$large_rows" -v floor="$t_floor" -v qel="$t_qel" -v xw="$t_xlsxwriter" \
  -v pd="$t_pandas" -v tl="$t_large" -v kb="$kb" -v anon="$anon_kb" -v lkb="$large_kb" -v lanon="$large_anon_kb" 'BEGIN {
  printf "%d rows x 10 columns to XLSX, one run each, fetch included\n", rows
  printf "  C + libxlsxwriter (floor):   %8.3f s\n", floor
  printf "  qel run:                     %8.3f s   %.2f x the floor (aim: 1.25 or less)\n", qel, qel / floor
  printf "  Python XlsxWriter:           %8.3f s   %.1f x qel (aim: 3 or more)\n", xw, xw / qel
  printf "  pandas read_sql + to_excel:  %8.3f s   %.1f x qel (aim: 4 or more)\n", pd, pd / qel
  printf "  qel peak memory, all processes summed: %.1f MB resident, %.1f MB anonymous (aim: under 100 MB)\n", kb / 1024, anon / 1024
  printf "%d rows (three sheets): qel run %.3f s, peak %.1f MB resident, %.1f MB anonymous\n", large, tl, lkb / 1024, lanon / 1024
}'
