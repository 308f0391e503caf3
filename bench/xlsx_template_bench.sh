#!/usr/bin/env bash
# Filling XLSX templates against writing a new workbook of the same rows,
# one run each from a throwaway PostgreSQL server, with the peak memory of
# all qel processes (bench/peak_memory.py):
#   - a template with 10 single-cell value bindings taking two result sets
#     of 100,000 rows x 10 columns on appended sheets, against `qel run` of
#     the same two queries into a new workbook;
#   - a template block of 100,000 rows x 10 columns inserted above a SUM row,
#     with a second sheet referring to the block, against a new workbook of
#     the same 100,000 rows.
# Checks that the filled workbooks hold every row. Needs a release build;
# the block's memory is judged per row, so run it at 100,000 and 300,000:
#
#   bench/xlsx_template_bench.sh [rows]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rows=${1:-100000}
build=$root/build/release
qel=$build/qel-cli/qel
. bench/lib.sh
need_built "$qel" "$build/plugins/source-postgres/qel-source-postgres" "$build/plugins/format-xlsx/qel-format-xlsx"

work=$(mktemp -d /tmp/qel-xlsx-template-bench.XXXXXX)
start_pg_bench_rows "$rows"

project=$work/project
mkdir -p "$project/reports" "$project/templates"
/usr/bin/python3 plugins/format-xlsx/tests/make_template.py "$project/templates/summary.xlsx"
pg_xlsx_project "$project" xlsx_template_bench
echo "select * from bench_rows order by id" >"$project/reports/first.sql"
echo "select * from bench_rows order by id desc" >"$project/reports/second.sql"
cat >"$project/reports/new_book.yml" <<EOF
name: new_book
queries: [first, second]
output:
  format: xlsx
  destination: {profile: local, path: exports/new_book.xlsx}
EOF
{
  echo "name: filled"
  echo "queries: [first, second]"
  echo "output:"
  echo "  format: xlsx"
  echo "  destination: {profile: local, path: exports/filled.xlsx}"
  echo "  template:"
  echo "    file: summary.xlsx"
  echo "    bindings:"
  for i in $(seq 1 10); do echo "      - {sheet: Summary, cell: D$i, value: \"{{ $i * 10 }}\"}"; done
} >"$project/reports/filled.yml"
/usr/bin/python3 plugins/format-xlsx/tests/make_block_template.py "$project/templates/blocks.xlsx"
cat >"$project/reports/one_book.yml" <<EOF
name: one_book
queries: [first]
output:
  format: xlsx
  destination: {profile: local, path: exports/one_book.xlsx}
EOF
cat >"$project/reports/block.yml" <<EOF
name: block
queries: [first]
output:
  format: xlsx
  destination: {profile: local, path: exports/block.xlsx}
  template:
    file: blocks.xlsx
    bindings:
      - {sheet: Raw Data, query: first, anchor: A5}
EOF
export QEL_SECRET_BENCH_PASSWORD=$PGPASSWORD

measure() { /usr/bin/python3 "$root/bench/peak_memory.py" "$@"; }
read -r t_new new_kb _ < <(measure "$qel" -q run new_book --project-dir "$project")
read -r t_fill fill_kb fill_anon_kb < <(measure "$qel" -q run filled --project-dir "$project")
read -r t_one one_kb _ < <(measure "$qel" -q run one_book --project-dir "$project")
read -r t_block block_kb block_anon_kb < <(measure "$qel" -q run block --project-dir "$project")

/usr/bin/python3 - "$project/exports/filled.xlsx" "$rows" <<'EOF'
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
want = ["Summary", "Data", "first", "second"]
if book.sheetnames != want:
    sys.exit(f"sheets {book.sheetnames}, expected {want}")
for name in ("first", "second"):
    if book[name].max_row != int(sys.argv[2]) + 1:
        sys.exit(f"{name} has {book[name].max_row} rows")
if [r[0] for r in book["Summary"].iter_rows(min_row=1, max_row=10, min_col=4, max_col=4, values_only=True)] != list(range(10, 101, 10)):
    sys.exit("the value bindings are missing")
EOF

awk -v rows="$rows" -v tn="$t_new" -v tf="$t_fill" -v nkb="$new_kb" -v fkb="$fill_kb" -v fanon="$fill_anon_kb" 'BEGIN {
  printf "two result sets of %d rows x 10 columns, one run each\n", rows
  printf "  new workbook (qel run):              %8.3f s, peak %.1f MB\n", tn, nkb / 1024
  printf "  template, 10 cells + 2 appended sets: %8.3f s, peak %.1f MB resident, %.1f MB anonymous\n", tf, fkb / 1024, fanon / 1024
  printf "  template / new workbook:             %8.2f (aim: 2 or less)\n", tf / tn
}'

/usr/bin/python3 - "$project/exports/block.xlsx" "$rows" <<'EOF'
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
rows = int(sys.argv[2])
total = list(book["Raw Data"].iter_rows(min_row=6 + rows, max_row=6 + rows, min_col=2, max_col=2, values_only=True))
if total != [(f"=SUM(B6:B{5 + rows})",)]:
    sys.exit(f"the total reads {total}")
other = [r[0] for r in book["Other"].iter_rows(min_row=1, max_row=2, max_col=1, values_only=True)]
if other != [f"=SUM('Raw Data'!B6:B{5 + rows})", f"='Raw Data'!B{6 + rows}"]:
    sys.exit(f"the other sheet reads {other}")
EOF
awk -v rows="$rows" -v to="$t_one" -v tb="$t_block" -v okb="$one_kb" -v bkb="$block_kb" -v banon="$block_anon_kb" 'BEGIN {
  printf "a block of %d rows x 10 columns above a SUM row, another sheet referring to it\n", rows
  printf "  new workbook of the rows (qel run):   %8.3f s, peak %.1f MB\n", to, okb / 1024
  printf "  template block:                       %8.3f s, peak %.1f MB resident, %.1f MB anonymous\n", tb, bkb / 1024, banon / 1024
  printf "  block memory per row:                 %8.2f KB resident (aim: 1.5 or less; under 500 MB at 300,000 rows)\n", bkb / rows
  printf "  block / new workbook:                 %8.2f (aim: 3 or less)\n", tb / to
}'
