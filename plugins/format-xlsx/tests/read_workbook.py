"""Reads a workbook the way the tests look at it, printing JSON.

  read_workbook.py cells FILE   every sheet's name and non-empty cells, with
                                 openpyxl: [cell, value, type, number format, bold]
  read_workbook.py raw FILE N   the XML of the N-th sheet (from 1), as stored
  read_workbook.py shape FILE   per sheet, streamed without openpyxl: its
                                 <dimension> ref, first and last <row> element
"""
import datetime
import json
import re
import sys
import zipfile


def cells(path):
    import openpyxl

    book = openpyxl.load_workbook(path)
    out = {"sheets": book.sheetnames, "cells": {}}
    for sheet in book.worksheets:
        found = []
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None:
                    continue
                value = cell.value
                if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
                    value = value.isoformat()
                found.append([cell.coordinate, value, cell.data_type, cell.number_format, bool(cell.font.b)])
        out["cells"][sheet.title] = found
    return out


def sheet_parts(archive):
    names = [n for n in archive.namelist() if re.fullmatch(r"xl/worksheets/sheet\d+\.xml", n)]
    return sorted(names, key=lambda n: int(re.search(r"(\d+)\.xml$", n).group(1)))


def shape(path):
    with zipfile.ZipFile(path) as archive:
        workbook = archive.read("xl/workbook.xml").decode()
        names = re.findall(r'<sheet name="([^"]*)"', workbook)
        sheets = []
        for name, part in zip(names, sheet_parts(archive)):
            head, tail = b"", b""
            with archive.open(part) as f:
                while chunk := f.read(1 << 20):
                    if len(head) < 4096:
                        head += chunk[:4096]
                    tail = (tail + chunk)[-4096:]
            dimension = re.search(rb'<dimension ref="([^"]*)"', head).group(1).decode()
            rows = re.findall(rb"<row [^>]*>.*?</row>", head)
            last = re.findall(rb"<row [^>]*>.*?</row>", tail)
            sheets.append({"name": name, "dimension": dimension,
                           "first_row": rows[0].decode() if rows else None,
                           "last_row": last[-1].decode() if last else None})
        return sheets


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "cells":
        print(json.dumps(cells(path)))
    elif mode == "raw":
        with zipfile.ZipFile(path) as archive:
            print(archive.read(sheet_parts(archive)[int(sys.argv[3]) - 1]).decode())
    elif mode == "shape":
        print(json.dumps(shape(path)))
