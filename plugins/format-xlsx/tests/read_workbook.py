"""Reads a workbook the way the tests look at it, printing JSON.

  read_workbook.py cells FILE   every sheet's name and non-empty cells, with
                                 openpyxl: [cell, value, type, number format, bold]
  read_workbook.py raw FILE N   the XML of the N-th sheet (from 1), as stored
  read_workbook.py shape FILE   per sheet, streamed without openpyxl: its
                                 <dimension> ref, first and last <row> element
  read_workbook.py layout FILE  what names rows besides cells: merged cells,
                                 conditional formats, validations, comments,
                                 tables, defined names (openpyxl), and the
                                 drawing, chart and VML parts as stored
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


def layout(path):
    import openpyxl

    book = openpyxl.load_workbook(path)
    out = {"defined_names": {n.name: n.attr_text for n in book.defined_names.definedName}, "sheets": {}}
    for sheet in book.worksheets:
        comments = sorted(c.coordinate for row in sheet.iter_rows() for c in row if c.comment)
        out["sheets"][sheet.title] = {
            "merged": sorted(str(r) for r in sheet.merged_cells.ranges),
            "conditional": sorted(str(r.sqref) for r in sheet.conditional_formatting),
            "validations": sorted(str(v.sqref) for v in sheet.data_validations.dataValidation),
            "comments": comments,
            "tables": dict(sheet.tables.items()),
            "fills": {c.coordinate: c.fill.fgColor.rgb for row in sheet.iter_rows() for c in row if c.fill.fill_type},
        }
    with zipfile.ZipFile(path) as archive:
        for name in archive.namelist():
            if name.startswith(("xl/drawings/", "xl/charts/")) and not name.endswith(".rels"):
                out[name] = archive.read(name).decode()
    return out


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "cells":
        print(json.dumps(cells(path)))
    elif mode == "raw":
        with zipfile.ZipFile(path) as archive:
            print(archive.read(sheet_parts(archive)[int(sys.argv[3]) - 1]).decode())
    elif mode == "layout":
        print(json.dumps(layout(path)))
    elif mode == "shape":
        print(json.dumps(shape(path)))
