"""Test fixtures for the workbook editor, made with openpyxl.

  editor_fixture.py make PATH     a template: styles, number formats, merged
                                  cells, conditional formats, data validation,
                                  a defined name, a comment, a formula, and a
                                  calculation chain added by hand (openpyxl
                                  never writes one; Excel always does)
  editor_fixture.py read PATH     what openpyxl sees, as JSON
  editor_fixture.py same A B N... whether every part of A other than N...
                                  is byte for byte the same in B (exit 1 if not)
"""
import datetime
import json
import sys
import zipfile


def make(path):
    import openpyxl
    from openpyxl.comments import Comment
    from openpyxl.formatting.rule import CellIsRule
    from openpyxl.styles import Font, PatternFill
    from openpyxl.workbook.defined_name import DefinedName
    from openpyxl.worksheet.datavalidation import DataValidation

    book = openpyxl.Workbook()
    data = book.active
    data.title = "Data"
    data["A1"] = "Title"
    data["A1"].font = Font(name="Arial", size=14, italic=True)
    data["A1"].fill = PatternFill("solid", fgColor="FFFF00")
    data["B2"] = 1
    data["B3"] = 2
    data["B4"] = "=SUM(B2:B3)"
    data["C2"] = datetime.date(2020, 1, 1)
    data["C2"].number_format = "dd/mm/yyyy"
    data["D2"] = "old"
    data.merge_cells("E1:F2")
    data.conditional_formatting.add("B2:B3", CellIsRule(operator="greaterThan", formula=["1"], font=Font(bold=True)))
    check = DataValidation(type="whole", operator="between", formula1="0", formula2="10")
    data.add_data_validation(check)
    check.add("B2:B3")
    data["A1"].comment = Comment("a note", "qel")
    book.defined_names.append(DefinedName("Totals", attr_text="Data!$B$4"))
    notes = book.create_sheet("Notes")
    notes["A1"] = "untouched"
    book.save(path)

    # Add a calculation chain as Excel writes one.
    with zipfile.ZipFile(path) as z:
        parts = {name: z.read(name) for name in z.namelist()}
    parts["xl/calcChain.xml"] = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                                 b'<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                                 b'<c r="B4" i="1"/></calcChain>')
    parts["xl/_rels/workbook.xml.rels"] = parts["xl/_rels/workbook.xml.rels"].replace(
        b"</Relationships>",
        b'<Relationship Id="rIdChain" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain" '
        b'Target="calcChain.xml"/></Relationships>')
    parts["[Content_Types].xml"] = parts["[Content_Types].xml"].replace(
        b"</Types>",
        b'<Override PartName="/xl/calcChain.xml" '
        b'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>')
    # Excel's own files leave the recalculation to the chain.
    parts["xl/workbook.xml"] = parts["xl/workbook.xml"].replace(b' fullCalcOnLoad="1"', b"")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts.items():
            z.writestr(name, data)


def read(path):
    import openpyxl

    book = openpyxl.load_workbook(path)
    out = {"sheets": book.sheetnames, "cells": {}, "merged": {}, "conditional": {}, "validations": {},
           "defined_names": sorted(n.name for n in book.defined_names.definedName),
           "calc_full": bool(book.calculation.fullCalcOnLoad)}
    for sheet in book.worksheets:
        cells = {}
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None and cell.style_id == 0:
                    continue
                value = cell.value
                if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
                    value = value.isoformat()
                cells[cell.coordinate] = {"value": value, "type": cell.data_type, "format": cell.number_format,
                                          "bold": bool(cell.font.b), "font": cell.font.name,
                                          "size": cell.font.sz, "italic": bool(cell.font.i),
                                          "fill": cell.fill.fgColor.rgb if cell.fill.fill_type else None,
                                          "comment": cell.comment.text if cell.comment else None}
        out["cells"][sheet.title] = cells
        out["merged"][sheet.title] = sorted(str(r) for r in sheet.merged_cells.ranges)
        out["conditional"][sheet.title] = sorted(str(r.sqref) for r in sheet.conditional_formatting)
        out["validations"][sheet.title] = sorted(str(v.sqref) for v in sheet.data_validations.dataValidation)
    with zipfile.ZipFile(path) as z:
        out["parts"] = sorted(z.namelist())
        out["content_types"] = z.read("[Content_Types].xml").decode()
        out["workbook_rels"] = z.read("xl/_rels/workbook.xml.rels").decode()
    return out


def same(a, b, changed):
    with zipfile.ZipFile(a) as za, zipfile.ZipFile(b) as zb:
        differ = [n for n in za.namelist() if n not in changed and n in zb.namelist() and za.read(n) != zb.read(n)]
        missing = [n for n in za.namelist() if n not in changed and n not in zb.namelist()]
    if differ or missing:
        sys.exit(f"differ: {differ}, missing: {missing}")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "read":
        print(json.dumps(read(sys.argv[2])))
    elif sys.argv[1] == "same":
        same(sys.argv[2], sys.argv[3], set(sys.argv[4:]))
