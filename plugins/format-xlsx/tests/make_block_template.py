"""Writes the template the block tests fill, with openpyxl:

  make_block_template.py PATH

Raw Data: a header row 5 and a template row 6 (styled beyond the block's
columns, A6:E6), a table over both (Block, A5:C6), totals in row 7 over the
template row (E7 over a column of its own), merged cells, a
conditional format, a data validation, a comment, a table and a chart below
it, a defined name on the total, and a shared formula over rows 10-11
(written by hand: openpyxl never writes one, Excel always does). The
totals' cached values are set wrong, so that a reader can't pass on them.
Other: formulas pointing into and below the block, and a shared formula
over Raw Data's rows 10-12. Totals: sums over the defined name Amounts
(Raw Data's template row of column B) and over the table's column.
"""
import sys
import zipfile

import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.comments import Comment
from openpyxl.formatting.rule import CellIsRule
from openpyxl.styles import Font, PatternFill
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.datavalidation import DataValidation
from openpyxl.worksheet.table import Table

path = sys.argv[1]
book = openpyxl.Workbook()
raw = book.active
raw.title = "Raw Data"
raw["A1"] = "Amounts"
for column, name in zip("ABC", ["ID", "AMOUNT", "LABEL"]):
    raw[f"{column}5"] = name
    raw[f"{column}5"].font = Font(bold=True, color="FF0000")
band = PatternFill("solid", fgColor="DDEEFF")
for column in "ABCDE":
    raw[f"{column}6"].fill = band
raw["B6"].number_format = "#,##0.00"
raw["B7"] = "=SUM(B6:B6)"
raw["C7"] = "=SUM($B$5:$B$6)"
raw["E7"] = "=SUM(E6:E6)"
raw.add_table(Table(displayName="Block", ref="A5:C6"))
raw["A9"] = "merged"
raw.merge_cells("A9:B9")
raw["B10"] = 5
raw["B11"] = 6
raw["D10"] = "master"
raw["D11"] = "dependent"
raw["A10"].comment = Comment("below the block", "qel")
raw.conditional_formatting.add("B10:B10", CellIsRule(operator="greaterThan", formula=["1"], font=Font(bold=True)))
check = DataValidation(type="whole", operator="between", formula1="0", formula2="10")
raw.add_data_validation(check)
check.add("C10")
raw["E12"] = "k"
raw["F12"] = "v"
raw["E13"] = "a"
raw["F13"] = 1
raw.add_table(Table(displayName="Lookup", ref="E12:F13"))
chart = BarChart()
chart.add_data(Reference(raw, min_col=2, min_row=6, max_row=6))
raw.add_chart(chart, "H12")
book.defined_names.append(DefinedName("Total", attr_text="'Raw Data'!$B$7"))
other = book.create_sheet("Other")
other["A1"] = "=SUM('Raw Data'!B6:B6)"
other["A2"] = "='Raw Data'!B7"
other["A3"] = "=SUM(B6:B6)"
other["A4"] = "=SUM('raw data'!B6:B6)"
for row in (5, 6, 7):
    other[f"A{row}"] = f"shared {row}"
book.defined_names.append(DefinedName("Amounts", attr_text="'Raw Data'!$B$6:$B$6"))
totals = book.create_sheet("Totals")
totals["A1"] = "=SUM(Amounts)"
totals["A2"] = "=SUM(Block[AMOUNT])"
book.save(path)

with zipfile.ZipFile(path) as z:
    parts = {name: z.read(name) for name in z.namelist()}
sheet = parts["xl/worksheets/sheet1.xml"].decode()
for old, new in [
    ('<c r="D10" t="inlineStr"><is><t>master</t></is></c>', '<c r="D10"><f t="shared" ref="D10:D11" si="0">B10*2</f><v>0</v></c>'),
    ('<c r="D11" t="inlineStr"><is><t>dependent</t></is></c>', '<c r="D11"><f t="shared" si="0"/><v>0</v></c>'),
    ("<f>SUM(B6:B6)</f><v></v>", "<f>SUM(B6:B6)</f><v>999</v>"),
]:
    assert old in sheet, old
    sheet = sheet.replace(old, new)
parts["xl/worksheets/sheet1.xml"] = sheet.encode()
# On Other, a shared formula over rows 10-12 of Raw Data: the insertion
# falls between its cells' references.
other = parts["xl/worksheets/sheet2.xml"].decode()
for row, formula in [(5, "<f t=\"shared\" ref=\"A5:A7\" si=\"0\">'Raw Data'!B10</f>"),
                     (6, '<f t="shared" si="0"/>'), (7, '<f t="shared" si="0"/>')]:
    old = f'<c r="A{row}" t="inlineStr"><is><t>shared {row}</t></is></c>'
    assert old in other, old
    other = other.replace(old, f'<c r="A{row}">{formula}<v>0</v></c>')
parts["xl/worksheets/sheet2.xml"] = other.encode()
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, text)
