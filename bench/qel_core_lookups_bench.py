#!/usr/bin/python3
"""The reference timings for qel_core_lookups_bench: the same 100,000-row
files read by openpyxl in read-only mode and by Python's csv module.
Run the C++ benchmark first (it writes the files)."""
import csv
import os
import tempfile
import time

import openpyxl

d = os.path.join(tempfile.gettempdir(), "qel-lookups-bench")


def best(f, n=3):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        rows = f()
        times.append(time.perf_counter() - t)
    return min(times) * 1000, rows


def read_csv():
    with open(os.path.join(d, "big.csv"), newline="", encoding="utf-8") as f:
        return sum(1 for _ in csv.reader(f)) - 1


def read_xlsx():
    wb = openpyxl.load_workbook(os.path.join(d, "big.xlsx"), read_only=True)
    n = sum(1 for _ in wb.worksheets[0].iter_rows(values_only=True)) - 1
    wb.close()
    return n


for name, f in [("csv module", read_csv), ("openpyxl read-only", read_xlsx)]:
    ms, rows = best(f)
    print(f"{name:20} {ms:8.1f} ms  ({rows} rows)")
