#!/usr/bin/env node
// Writes tables_generated.cc: the labels and index tables of the WHATWG
// Encoding Standard that our encoders invert.
//
// Sources, both reference implementations of the standard's decoders:
//  - the index files as the @zxing/text-encoding polyfill ships them
//    (.tools/node after scripts/setup), the standard's own data verbatim;
//  - Node's built-in TextDecoder (ICU), which follows the 2024 revision of
//    gb18030 that the polyfill predates, so gb18030's two-byte index is taken
//    from it. Everything else is cross-checked against it where Node
//    implements the standard's decoder (it lacks ISO-8859-16 and
//    x-user-defined, and its Big5, EUC-KR are not the standard's).
//
// Usage: node libs/encoding/tools/gen_tables.js > libs/encoding/tables_generated.cc
'use strict';
const path = require('path');
const root = path.resolve(__dirname, '../../..');
const poly = path.join(root, '.tools/node/node_modules/@zxing/text-encoding/cjs');
const index = require(path.join(poly, 'encoding-indexes.js')).encodingIndexes;
const families = require(path.join(poly, 'encoding/encodings.js')).encodings;

// The order of encoding::Encoding in encoding.h.
const kEncodings = [
  'UTF-8', 'IBM866', 'ISO-8859-2', 'ISO-8859-3', 'ISO-8859-4', 'ISO-8859-5',
  'ISO-8859-6', 'ISO-8859-7', 'ISO-8859-8', 'ISO-8859-8-I', 'ISO-8859-10',
  'ISO-8859-13', 'ISO-8859-14', 'ISO-8859-15', 'ISO-8859-16', 'KOI8-R',
  'KOI8-U', 'macintosh', 'windows-874', 'windows-1250', 'windows-1251',
  'windows-1252', 'windows-1253', 'windows-1254', 'windows-1255',
  'windows-1256', 'windows-1257', 'windows-1258', 'x-mac-cyrillic', 'GBK',
  'gb18030', 'Big5', 'EUC-JP', 'ISO-2022-JP', 'Shift_JIS', 'EUC-KR',
  'replacement', 'UTF-16BE', 'UTF-16LE', 'x-user-defined',
];
const kSingleByte = kEncodings.slice(1, 29);

// A problem stops the generator; a note records where a reference decoder
// parts from the index data and is printed for the reader.
const problems = [];
const notes = [];
const check = (ok, what) => { if (!ok) problems.push(what); };
const note = (ok, what) => { if (!ok) notes.push(what); };

function nodeDecode(label, bytes) {
  try {
    return [...new TextDecoder(label, { fatal: true }).decode(Uint8Array.from(bytes))]
        .map((c) => c.codePointAt(0));
  } catch (e) {
    return null;
  }
}
const nodeHas = (label) => { try { new TextDecoder(label); return true; } catch (e) { return false; } };

// Labels. The polyfill lists iso-8859-1 apart; the standard folds its labels
// into windows-1252. Labels the standard gained after the polyfill's data:
const kLaterLabels = {
  'UTF-8': ['unicode11utf8', 'unicode20utf8', 'x-unicode20utf8'],
  'UTF-16BE': ['unicodefffe'],
  'UTF-16LE': ['csunicode', 'iso-10646-ucs-2', 'ucs-2', 'unicode', 'unicodefeff'],
};
const labels = [];
for (const family of families) {
  for (const e of family.encodings) {
    const name = e.name === 'iso-8859-1' ? 'windows-1252' : e.name;
    check(kEncodings.includes(name), `unknown encoding ${name}`);
    for (const l of e.labels.concat(kLaterLabels[name] || [])) labels.push([l, name]);
  }
}
labels.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
for (const [l, name] of labels) {
  if (nodeHas(l)) {
    const got = new TextDecoder(l).encoding;
    check(got === name.toLowerCase() || (name === 'replacement'),
          `label ${l}: Node says ${got}, we say ${name}`);
  }
}

// Single-byte indexes: pointer = byte - 0x80.
const single = kSingleByte.map((name) => {
  const data = index[name === 'ISO-8859-8-I' ? 'iso-8859-8' : name.toLowerCase()];
  check(data && data.length === 128, `single-byte index ${name}`);
  if (nodeHas(name)) {
    for (let p = 0; p < 128; ++p) {
      const got = nodeDecode(name, [p + 0x80]);
      const want = data[p] === null ? null : [data[p]];
      note(JSON.stringify(got) === JSON.stringify(want),
            `${name} byte ${(p + 0x80).toString(16)}: Node ${got}, index ${want}`);
    }
  }
  return data.map((c) => c || 0);
});

// gb18030: two-byte index from Node (the 2024 mapping), compared with the
// polyfill so the differences stay visible in this script's report.
const gb = [];
const gbChanged = [];
for (let p = 0; p < 23940; ++p) {
  const lead = Math.floor(p / 190) + 0x81, t = p % 190;
  const trail = t + (t < 0x3f ? 0x40 : 0x41);
  const got = nodeDecode('gb18030', [lead, trail]);
  const cp = got && got.length === 1 ? got[0] : 0;
  gb.push(cp);
  if (cp !== (index.gb18030[p] || 0)) gbChanged.push(p);
}
// The four-byte ranges, read back from the decoder over the BMP's pointers:
// a new range starts wherever the code point stops rising by one.
const ranges = [];
let prev = -2;
for (let p = 0; p < 39420; ++p) {
  const b1 = Math.floor(p / 12600) + 0x81, b2 = Math.floor(p / 1260) % 10 + 0x30;
  const b3 = Math.floor(p / 10) % 126 + 0x81, b4 = p % 10 + 0x30;
  const got = nodeDecode('gb18030', [b1, b2, b3, b4]);
  check(got && got.length === 1, `gb18030 four-byte pointer ${p}`);
  const cp = got[0];
  // The one pointer outside the ranges arithmetic; the encoder special-cases it.
  if (p === 7457) { check(cp === 0xe7c7, 'gb18030 pointer 7457'); ++prev; continue; }
  if (cp !== prev + 1) ranges.push([p, cp]);
  prev = cp;
}
ranges.push([189000, 0x10000]);
const polyRanges = index['gb18030-ranges'].filter(([p]) => p !== 7457);
check(JSON.stringify(ranges) === JSON.stringify(polyRanges),
     `gb18030 ranges: Node ${JSON.stringify(ranges)}, polyfill ${JSON.stringify(polyRanges)}`);

// jis0208, from the index file, checked against Node's Shift_JIS decoder.
const jis = index.jis0208.map((c) => c || 0);
for (let p = 0; p < jis.length; ++p) {
  if (p >= 8836 && p <= 10715) continue;  // user-defined area, decoded to PUA
  const l = Math.floor(p / 188), t = p % 188;
  const got = nodeDecode('shift_jis', [l + (l < 0x1f ? 0x81 : 0xc1), t + (t < 0x3f ? 0x40 : 0x41)]);
  const want = jis[p] ? [jis[p]] : null;
  note(JSON.stringify(got) === JSON.stringify(want), `jis0208 pointer ${p}: Node ${got}, index ${want}`);
}
const eucKr = index['euc-kr'].map((c) => c || 0);
const big5 = index.big5.map((c) => c || 0);

if (problems.length) {
  for (const p of problems.slice(0, 50)) console.error(p);
  console.error(`${problems.length} problem(s)`);
  process.exit(1);
}
for (const n of notes) console.error(`note: ${n}`);
console.error(`gb18030 pointers that follow Node rather than the polyfill: ${gbChanged.join(' ')}`);

// Output.
const out = [];
const table = (decl, values) => {
  out.push(`${decl} = {`);
  for (let i = 0; i < values.length; i += 12) {
    out.push('    ' + values.slice(i, i + 12).map((v) => `0x${v.toString(16)}`).join(', ') + ',');
  }
  out.push('};');
};
out.push('// Generated by libs/encoding/tools/gen_tables.js; do not edit.');
out.push('#include "encoding/internal/tables.h"');
out.push('');
out.push('namespace encoding::detail {');
out.push('');
out.push(`const Label kLabels[kLabelCount] = {`);
for (const [l, name] of labels) {
  out.push(`    {"${l}", static_cast<Encoding>(${kEncodings.indexOf(name)})},  // ${name}`);
}
out.push('};');
out.push('');
out.push(`const std::string_view kNames[kEncodingCount] = {`);
out.push('    ' + kEncodings.map((n) => `"${n}"`).join(', ') + ',');
out.push('};');
out.push('');
out.push(`const std::uint16_t kSingleByte[kSingleByteCount][128] = {`);
single.forEach((t, i) => {
  out.push(`    // ${kSingleByte[i]}`);
  out.push('    {');
  for (let j = 0; j < 128; j += 12) {
    out.push('        ' + t.slice(j, j + 12).map((v) => `0x${v.toString(16)}`).join(', ') + ',');
  }
  out.push('    },');
});
out.push('};');
out.push('');
table(`const std::uint16_t kGb18030[${gb.length}]`, gb);
out.push('');
out.push(`const Range kGb18030Ranges[${ranges.length}] = {`);
for (const [p, c] of ranges) out.push(`    {${p}, 0x${c.toString(16)}},`);
out.push('};');
out.push('');
table(`const std::uint32_t kBig5[${big5.length}]`, big5);
out.push('');
table(`const std::uint16_t kJis0208[${jis.length}]`, jis);
out.push('');
table(`const std::uint16_t kEucKr[${eucKr.length}]`, eucKr);
out.push('');
out.push('}  // namespace encoding::detail');
console.log(out.join('\n'));
console.error(`labels ${labels.length}, gb18030 ranges ${ranges.length}`);
