#!/usr/bin/python3
"""Workbook fixtures for the lookup sheet tests, written and read back by
the reference libraries (openpyxl for .xlsx, xlwt and xlrd for .xls).

  workbooks.py make DIR    writes the fixtures into DIR
  workbooks.py dump FILE   prints every sheet's cells as JSON:
                           {"sheets": [name, ...], "cells": [[sheet, row, col, kind, value], ...]}
"""
import datetime
import json
import sys


def make_xlsx(path):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["code ", "label", "amount", "when", "flag", None, None])
    ws.append([1, "Alpha", 3.0, datetime.datetime(2024, 2, 29), True])
    ws.append([2, "O'Brien \\ co", 2.5, datetime.datetime(2024, 3, 1, 10, 30, 15), False])
    ws.append([])
    ws.append([3, "", 1e20, datetime.date(1999, 12, 31), None, None, "ignored"])
    ws.append([4, "tiny", 0.1, None, None])
    wb.create_sheet("Other").append(["x"])
    errors = wb.create_sheet("Errors")
    errors.append(["a", "b"])
    errors.append([1, "#DIV/0!"])
    wb.create_sheet("HeadError").append(["a", "#N/A"])
    offset = wb.create_sheet("Offset")
    offset["C3"] = "id"
    offset["D3"] = "name"
    offset["C4"] = 7
    offset["E5"] = "outside"
    offset["D6"] = "six"
    wb.create_sheet("Empty")
    bad = wb.create_sheet("BadDate")
    bad.append(["d"])
    bad["A2"] = -5
    bad["A2"].number_format = "yyyy-mm-dd"
    wb.save(path)


def make_big_xlsx(path, rows):
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Big")
    ws.append([f"c{i}" for i in range(10)])
    for r in range(rows):
        ws.append([r, f"name {r}", r * 1.5, f"code{r % 97}", r % 2 == 0, r * 7, f"x{r}", 2.25, "const", r - 5])
    wb.save(path)


def make_xls(path, date1904=False):
    import xlwt
    wb = xlwt.Workbook()
    wb.dates_1904 = date1904
    ws = wb.add_sheet("Data")
    date_style = xlwt.easyxf(num_format_str="yyyy-mm-dd")
    time_style = xlwt.easyxf(num_format_str="yyyy-mm-dd hh:mm:ss")
    for c, v in enumerate(["code", "label", "amount", "when", "flag"]):
        ws.write(0, c, v)
    ws.write(1, 0, 1)
    ws.write(1, 1, "Alpha")
    ws.write(1, 2, 3.0)
    ws.write(1, 3, datetime.datetime(2024, 2, 29), date_style)
    ws.write(1, 4, True)
    ws.write(2, 0, 2)
    ws.write(2, 1, "Ünïcødé €")
    ws.write(2, 2, 2.5)
    ws.write(2, 3, datetime.datetime(2024, 3, 1, 10, 30, 15), time_style)
    ws.write(2, 4, False)
    ws.write(4, 0, 123456789)   # RK integer
    ws.write(4, 2, 0.01)        # RK times 100
    ws.write(4, 1, -7.25)
    # Enough long strings that the shared string table runs into CONTINUE records.
    longs = wb.add_sheet("Long")
    longs.write(0, 0, "text")
    for r in range(1, 400):
        longs.write(r, 0, ("long é text %d " % r) * 8)
    errors = wb.add_sheet("Errors")
    errors.write(0, 0, "a")
    errors.write(0, 1, "b")
    errors.write(1, 0, 1)
    errors.row(1).set_cell_error(1, "#DIV/0!")
    wb.save(path)


def make_amplified(d):
    """Small workbooks whose cells all refer to one long shared string: kilobytes
    on disk, hundreds of megabytes once every cell holds its copy. The .xlsx is
    written part by part (openpyxl writes no shared strings)."""
    import zipfile
    import xlwt
    main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    pkg = "http://schemas.openxmlformats.org/package/2006/relationships"
    rows = "".join('<row r="%d"><c r="A%d" t="s"><v>1</v></c></row>' % (r, r) for r in range(2, 302))
    parts = {
        "_rels/.rels": '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
                       'Target="xl/workbook.xml"/></Relationships>' % (pkg, rel),
        "xl/workbook.xml": '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/>'
                           '</sheets></workbook>' % (main, rel),
        "xl/_rels/workbook.xml.rels": '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/worksheet" '
                                      'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="%s/sharedStrings" '
                                      'Target="sharedStrings.xml"/></Relationships>' % (pkg, rel, rel),
        "xl/sharedStrings.xml": '<sst xmlns="%s"><si><t>text</t></si><si><t>%s</t></si></sst>' % (main, "x" * (1 << 20)),
        "xl/worksheets/sheet1.xml": '<worksheet xmlns="%s"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row>'
                                    '%s</sheetData></worksheet>' % (main, rows),
    }
    with zipfile.ZipFile(d + "/amplified.xlsx", "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    book = xlwt.Workbook()
    sheet = book.add_sheet("Data")
    sheet.write(0, 0, "text")
    long_text = "y" * 32767
    for r in range(1, 9000):
        sheet.write(r, 0, long_text)
    book.save(d + "/amplified.xls")


def dump(path):
    out = {"sheets": [], "cells": []}
    if path.lower().endswith(".xls"):
        import xlrd
        book = xlrd.open_workbook(path)
        kinds = {xlrd.XL_CELL_NUMBER: "number", xlrd.XL_CELL_TEXT: "text",
                 xlrd.XL_CELL_BOOLEAN: "boolean", xlrd.XL_CELL_DATE: "date",
                 xlrd.XL_CELL_ERROR: "error"}
        for s, sheet in enumerate(book.sheets()):
            out["sheets"].append(sheet.name)
            for r in range(sheet.nrows):
                for c in range(sheet.ncols):
                    cell = sheet.cell(r, c)
                    if cell.ctype in kinds:
                        value = cell.value
                        if cell.ctype == xlrd.XL_CELL_ERROR:
                            value = xlrd.error_text_from_code[value]
                        out["cells"].append([s, r + 1, c, kinds[cell.ctype], value])
        out["date1904"] = bool(book.datemode)
    else:
        import openpyxl
        book = openpyxl.load_workbook(path, read_only=True)
        for s, sheet in enumerate(book.worksheets):
            out["sheets"].append(sheet.title)
            for row in sheet.iter_rows():
                for cell in row:
                    if cell.value is None or not hasattr(cell, "column"):
                        continue
                    v = cell.value
                    if cell.data_type == "e":
                        kind = "error"
                    elif isinstance(v, bool):
                        kind = "boolean"
                    elif isinstance(v, (datetime.datetime, datetime.date)):
                        kind, v = "date", v.isoformat()
                    elif isinstance(v, (int, float)):
                        kind = "number"
                    else:
                        kind = "text"
                    out["cells"].append([s, cell.row, cell.column - 1, kind, v])
    print(json.dumps(out))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        d = sys.argv[2]
        make_xlsx(d + "/basic.xlsx")
        make_xls(d + "/basic.xls")
        make_xls(d + "/d1904.xls", date1904=True)
        make_amplified(d)
    elif sys.argv[1] == "big":
        make_big_xlsx(sys.argv[2], int(sys.argv[3]))
    else:
        dump(sys.argv[2])
