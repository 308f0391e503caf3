"""Writes the template workbook the template tests fill, with openpyxl:

  make_template.py PATH [1904]

Summary: a styled title, a date cell with its own format (B2), a General cell
(B3), a formula to be replaced (B4), value cells (B5, B6) summed by B7, whose
cached value is set wrong by hand so that a reader can't pass on it. Data:
a sheet the filling leaves alone, but for A2, a formula over Summary!B5
with a wrong cached value too. With 1904, the workbook uses the 1904 date
system (set by hand: openpyxl doesn't write it).
"""
import datetime
import sys
import zipfile

import openpyxl
from openpyxl.styles import Font

path = sys.argv[1]
book = openpyxl.Workbook()
summary = book.active
summary.title = "Summary"
summary["A1"] = "Report"
summary["A1"].font = Font(name="Arial", bold=True)
summary["B2"] = datetime.date(2000, 1, 1)
summary["B2"].number_format = "dd/mm/yyyy"
summary["B3"] = "x"
summary["B4"] = "=1+1"
summary["B5"] = 1
summary["B6"] = 1
summary["B7"] = "=SUM(B5:B6)"
data = book.create_sheet("Data")
data["A1"] = "kept"
data["A2"] = "=Summary!B5*2"
book.save(path)

with zipfile.ZipFile(path) as z:
    parts = {name: z.read(name) for name in z.namelist()}
sheet = parts["xl/worksheets/sheet1.xml"]
parts["xl/worksheets/sheet1.xml"] = sheet.replace(b"<f>SUM(B5:B6)</f><v></v>", b"<f>SUM(B5:B6)</f><v>999</v>")
assert parts["xl/worksheets/sheet1.xml"] != sheet
sheet = parts["xl/worksheets/sheet2.xml"]
parts["xl/worksheets/sheet2.xml"] = sheet.replace(b"<f>Summary!B5*2</f><v></v>", b"<f>Summary!B5*2</f><v>777</v>")
assert parts["xl/worksheets/sheet2.xml"] != sheet
if len(sys.argv) > 2 and sys.argv[2] == "1904":
    parts["xl/workbook.xml"] = parts["xl/workbook.xml"].replace(b"<workbookPr", b'<workbookPr date1904="1"', 1)
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, text)
