"""Reads a workbook back through LibreOffice headless, printing JSON.

  libreoffice_cells.py FILE   {sheet name: [[cell, value, number format], ...]}
                               for every non-empty cell, in sheet order; a
                               text's format is "@", a formula's (LibreOffice
                               reads booleans as =TRUE() and =FALSE()) is
                               "formula" with the formula as its value

LibreOffice's own exports round numbers to 15 digits, so a Basic macro reads
each cell in the running office: a number is sent as the exact parts of its
64-bit float (sign, 53-bit mantissa in two halves, binary exponent) and put
together here, so the value is the very float LibreOffice holds. A text is
sent as its UTF-16 code units. The macro lives in a throwaway user profile.
"""
import json
import os
import subprocess
import sys
import tempfile

MACRO = r"""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE script:module PUBLIC "-//OpenOffice.org//DTD OfficeDocument 1.0//EN" "module.dtd">
<script:module xmlns:script="http://openoffice.org/2000/script" script:name="Cells" script:language="StarBasic">
Function Parts(ByVal v As Double) As String
  Dim sign As String, e As Long, hi As Double, lo As Double, top As Double, bottom As Double
  If v = 0 Then
    Parts = "0 0 0"
    Exit Function
  End If
  sign = ""
  If v &lt; 0 Then
    sign = "-"
    v = -v
  End If
  top = 2 ^ 53
  bottom = 2 ^ 52
  e = 0
  Do While v &gt;= top
    v = v / 2
    e = e + 1
  Loop
  Do While v &lt; bottom
    v = v * 2
    e = e - 1
  Loop
  hi = Int(v / 2 ^ 26)
  lo = v - hi * 2 ^ 26
  Parts = sign &amp; CStr(CLng(hi)) &amp; " " &amp; CStr(CLng(lo)) &amp; " " &amp; CStr(e)
End Function

Function Codes(text As String) As String
  Dim out As String, i As Long
  out = ""
  For i = 1 To Len(text)
    out = out &amp; " " &amp; Hex(Asc(Mid(text, i, 1)) And 65535)
  Next i
  Codes = out
End Function

Sub Dump(source As String, target As String)
  On Error GoTo Failed
  Dim how(1) As New com.sun.star.beans.PropertyValue
  how(0).Name = "Hidden"
  how(0).Value = True
  ' Read-only leaves no lock file beside the workbook.
  how(1).Name = "ReadOnly"
  how(1).Value = True
  doc = StarDesktop.loadComponentFromURL(ConvertToURL(source), "_blank", 0, how())
  Open target For Output As #1
  sheets = doc.getSheets()
  For s = 0 To sheets.getCount() - 1
    sheet = sheets.getByIndex(s)
    Print #1, "S" &amp; Chr(9) &amp; Codes(sheet.Name)
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    last_row = cursor.RangeAddress.EndRow
    last_column = cursor.RangeAddress.EndColumn
    For r = 0 To last_row
      For c = 0 To last_column
        cell = sheet.getCellByPosition(c, r)
        kind = cell.Type
        If kind = com.sun.star.table.CellContentType.VALUE Then
          pattern = doc.NumberFormats.getByKey(cell.NumberFormat).FormatString
          Print #1, "N" &amp; Chr(9) &amp; cell.AbsoluteName &amp; Chr(9) &amp; Codes(pattern) &amp; Chr(9) &amp; Parts(cell.Value)
        ElseIf kind = com.sun.star.table.CellContentType.TEXT Then
          Print #1, "T" &amp; Chr(9) &amp; cell.AbsoluteName &amp; Chr(9) &amp; Codes(cell.String)
        ElseIf kind = com.sun.star.table.CellContentType.FORMULA Then
          Print #1, "F" &amp; Chr(9) &amp; cell.AbsoluteName &amp; Chr(9) &amp; Codes(cell.Formula)
        End If
      Next c
    Next r
  Next s
  Close #1
  doc.close(True)
  StarDesktop.terminate()
  Exit Sub
Failed:
  ' A message box would wait for ever in a headless office.
  Close #1
  Open target &amp; ".error" For Output As #2
  Print #2, "line " &amp; Erl &amp; ": " &amp; Error$
  Close #2
  If Not IsNull(doc) Then doc.close(True)
  StarDesktop.terminate()
End Sub
</script:module>
"""

LIBRARY = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE library:library PUBLIC "-//OpenOffice.org//DTD OfficeDocument 1.0//EN" "library.dtd">
<library:library xmlns:library="http://openoffice.org/2000/library" library:name="Standard" library:readonly="false" library:passwordprotected="false">
 <library:element library:name="Cells"/>
</library:library>
"""


def value(parts):
    sign, (hi, lo, exponent) = 1, parts.split(" ")
    if hi.startswith("-"):
        sign, hi = -1, hi[1:]
    mantissa = int(hi) * 2**26 + int(lo)
    return sign * float(mantissa * 2 ** int(exponent)) if int(exponent) >= 0 else sign * (mantissa / 2 ** -int(exponent))


def text(codes):
    units = b"".join(int(code, 16).to_bytes(2, "little") for code in codes.split())
    return units.decode("utf-16-le")


def reference(absolute):
    return absolute.rsplit(".", 1)[-1].replace("$", "")


def cells(path):
    with tempfile.TemporaryDirectory() as home:
        profile = ["-env:UserInstallation=file://" + os.path.join(home, "profile"), "--headless", "--norestore"]
        run = dict(env=dict(os.environ, HOME=home), check=True, timeout=120, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        # A first start makes the profile and its Standard library; the
        # macro module is put in it afterwards.
        subprocess.run(["soffice", *profile, "--terminate_after_init"], **run)
        standard = os.path.join(home, "profile", "user", "basic", "Standard")
        with open(os.path.join(standard, "Cells.xba"), "w") as f:
            f.write(MACRO)
        with open(os.path.join(standard, "script.xlb"), "w") as f:
            f.write(LIBRARY)
        out = os.path.join(home, "cells.txt")
        source = os.path.abspath(path)
        subprocess.run(["soffice", *profile, f'macro:///Standard.Cells.Dump("{source}","{out}")'], **run)
        if os.path.exists(out + ".error"):
            with open(out + ".error") as f:
                sys.exit("LibreOffice's macro failed: " + f.read())
        book, sheet = {}, None
        with open(out, encoding="ascii") as f:
            for line in f.read().splitlines():
                kind, *rest = line.split("\t")
                if kind == "S":
                    sheet = book.setdefault(text(rest[0]), [])
                elif kind == "N":
                    sheet.append([reference(rest[0]), value(rest[2]), text(rest[1])])
                elif kind == "T":
                    sheet.append([reference(rest[0]), text(rest[1]), "@"])
                elif kind == "F":
                    sheet.append([reference(rest[0]), text(rest[1]), "formula"])
        return book


if __name__ == "__main__":
    print(json.dumps(cells(sys.argv[1])))
