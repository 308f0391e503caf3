#!/usr/bin/env bash
# `qel run` of the export benchmark's rows (1,000,000 x 10 columns:
# integers, a decimal, a float, text, a date, a timestamp) from a throwaway
# PostgreSQL server into an XLSX workbook, against
#   (a) the floor: a C program fetching the rows with libpq and writing them
#       straight through libxlsxwriter in constant-memory mode
#       (bench/xlsx_export_floor.c, compiled here when libxlsxwriter-dev is
#       installed; left out otherwise),
#   (b) Python XlsxWriter in constant-memory mode over a psycopg2 cursor.
# The three run in turn, round after round, so that a machine's slow spell
# falls on all of them; each prints its median, fastest and slowest time,
# and qel's ratio to each is the ratio of the medians, with the range of the
# rounds' own ratios. Every time includes the fetch. qel's peak memory is the
# resident memory of qel and every plugin it started, summed
# (bench/peak_memory.py). Every workbook is read back: qel's has every row,
# and its first rows hold the floor's values (the floor writes 16 digits,
# qel the shortest that read back exactly). Needs a release build,
# python3-xlsxwriter and python3-psycopg2:
#
#   bench/xlsx_export_bench.sh [rounds] [rows] [qel]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rounds=${1:-5}
rows=${2:-1000000}
only=${3:-}  # "qel": qel alone, say for its memory at many rows
build=$root/build/release
qel=$build/qel-cli/qel
. bench/lib.sh
need_built "$qel" "$build/plugins/source-postgres/qel-source-postgres" "$build/plugins/format-xlsx/qel-format-xlsx"

work=$(mktemp -d /tmp/qel-xlsx-bench.XXXXXX)
start_pg_bench_rows "$rows"
query="select * from bench_rows order by id"

contenders=(qel xlsxwriter)
if pkg-config --exists xlsxwriter; then
  gcc -O2 -o "$work/floor" bench/xlsx_export_floor.c -I/usr/include/postgresql -lpq -lxlsxwriter
  contenders=(qel floor xlsxwriter)
else
  echo "libxlsxwriter-dev is not installed: the C floor is left out" >&2
fi
[ -n "$only" ] && contenders=("$only")

project=$work/project
mkdir -p "$project/reports"
pg_xlsx_project "$project" xlsx_bench
cat >"$project/reports/export.yml" <<EOF
name: export
queries: [export]
output:
  format: xlsx
  destination: {profile: local, path: exports/export.xlsx}
EOF
echo "$query" >"$project/reports/export.sql"
export QEL_SECRET_BENCH_PASSWORD=$PGPASSWORD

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

measure() { /usr/bin/python3 "$root/bench/peak_memory.py" "$@"; }
run_one() {
  case $1 in
    qel) measure "$qel" -q run --project-dir "$project" ;;
    floor) measure "$work/floor" "$conn" "$query" "$work/floor.xlsx" ;;
    xlsxwriter) measure /usr/bin/python3 "$work/xlsxwriter_export.py" "$conn" "$query" "$work/xlsxwriter.xlsx" ;;
  esac
}

for round in $(seq "$rounds"); do
  for who in "${contenders[@]}"; do
    read -r seconds kb anon_kb < <(run_one "$who")
    echo "$seconds" >>"$work/$who.times"
    [ "$who" = qel ] && echo "$kb $anon_kb" >>"$work/qel.memory"
    echo "round $round: $who $seconds s" >&2
  done
done

# qel's workbook against the rows (a sheet of a million each, under a
# header) and the floor's (or XlsxWriter's) first rows.
reference=$work/xlsxwriter.xlsx
[ -f "$work/floor.xlsx" ] && reference=$work/floor.xlsx
[ -f "$reference" ] || reference=
/usr/bin/python3 - "$project/exports/export.xlsx" "$rows" $reference <<'EOF'
import math, sys, openpyxl
def head(path):
    sheet = openpyxl.load_workbook(path, read_only=True).worksheets[0]
    return [list(r) for r in sheet.iter_rows(min_row=1, max_row=3, values_only=True)]
def same(a, b):
    if isinstance(a, float) and isinstance(b, (int, float)):
        return math.isclose(a, b, rel_tol=1e-15)
    return a == b
qel_rows = sum(s.max_row - 1 for s in openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets)
if qel_rows != int(sys.argv[2]):
    sys.exit(f"qel's workbook has {qel_rows} rows")
if len(sys.argv) > 3:
    qel_head, reference_head = head(sys.argv[1]), head(sys.argv[3])
    if not all(same(a, b) for qa, ra in zip(qel_head, reference_head) for a, b in zip(qa, ra)):
        sys.exit(f"qel's workbook differs: {qel_head} against {reference_head}")
EOF

# "median s [fastest-slowest]" of a file of times, one a line.
summary() { sort -n "$1" | awk '{t[NR] = $1} END {
  m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
  printf "%.2f s [%.2f-%.2f]", m, t[1], t[NR] }'; }
median() { sort -n "$1" | awk '{t[NR] = $1} END { print NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'; }
# qel's time over $1's: the ratio of the medians, [the rounds' ratios' range].
ratio() { paste "$work/qel.times" "$work/$1.times" | awk -v q="$(median "$work/qel.times")" -v o="$(median "$work/$1.times")" '
  {r = $1 / $2; lo = NR == 1 || r < lo ? r : lo; hi = NR == 1 || r > hi ? r : hi}
  END { printf "%.2f [%.2f-%.2f]", q / o, lo, hi }'; }

echo "$rows rows x 10 columns to XLSX, $rounds alternating rounds, fetch included; median [fastest-slowest]"
echo "  qel run:                    $(summary "$work/qel.times")"
if [ -f "$work/floor.times" ]; then
  echo "  C + libxlsxwriter (floor):  $(summary "$work/floor.times")   qel / floor: $(ratio floor) (aim: 0.5 or less)"
fi
if [ -f "$work/xlsxwriter.times" ]; then
  echo "  Python XlsxWriter:          $(summary "$work/xlsxwriter.times")   qel / XlsxWriter: $(ratio xlsxwriter)"
fi
sort -n "$work/qel.memory" | tail -1 | awk '{printf "  qel peak memory, all processes summed: %.1f MB resident, %.1f MB anonymous (largest of the rounds)\n", $1 / 1024, $2 / 1024}'
for file in "$project/exports/export.xlsx" "$work"/floor.xlsx "$work"/xlsxwriter.xlsx; do
  if [ -f "$file" ]; then stat -c '%s %n' "$file"; fi
done | awk '{n = split($2, p, "/"); printf "  %s: %.1f MB\n", p[n] == "export.xlsx" ? "qel" : p[n], $1 / 1e6}'
