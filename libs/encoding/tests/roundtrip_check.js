#!/usr/bin/env node
// Checks our encoders against reference decoders of the standard: every code
// point we write must decode back to itself, and every code point the
// standard's encoder writes (from the index data) must be written by us.
// The reference is the @zxing/text-encoding polyfill's decoder, and Node's
// own for gb18030 and GBK, whose 2024 revision the polyfill predates.
//
// Usage: node roundtrip_check.js <encode_all binary> <repo root>
'use strict';
const { execFileSync } = require('child_process');
const path = require('path');
const [encodeAll, root] = process.argv.slice(2);
const poly = path.resolve(root, '.tools/node/node_modules/@zxing/text-encoding/cjs');
global['encoding-indexes'] = require(path.join(poly, 'encoding-indexes.js')).encodingIndexes;
const index = global['encoding-indexes'];
const Poly = require(path.join(poly, 'encoding.js'));

const single = ['IBM866', 'ISO-8859-2', 'ISO-8859-3', 'ISO-8859-4', 'ISO-8859-5', 'ISO-8859-6',
  'ISO-8859-7', 'ISO-8859-8', 'ISO-8859-8-I', 'ISO-8859-10', 'ISO-8859-13', 'ISO-8859-14',
  'ISO-8859-15', 'ISO-8859-16', 'KOI8-R', 'KOI8-U', 'macintosh', 'windows-874', 'windows-1250',
  'windows-1251', 'windows-1252', 'windows-1253', 'windows-1254', 'windows-1255', 'windows-1256',
  'windows-1257', 'windows-1258', 'x-mac-cyrillic'];
const range = (n) => [...Array(n).keys()];
// Per encoding: the reference decoder and the pointers the encoder must cover.
const cases = single.map((name) => ({
  name,
  decoder: 'poly',
  must: index[name === 'ISO-8859-8-I' ? 'iso-8859-8' : name.toLowerCase()],
}));
cases.push(
  { name: 'GBK', decoder: 'node' },
  { name: 'gb18030', decoder: 'node' },
  { name: 'Big5', decoder: 'poly', must: index.big5.filter((_, p) => p >= 5024) },
  { name: 'EUC-JP', decoder: 'poly', must: index.jis0208.filter((_, p) => p < 8836) },
  { name: 'ISO-2022-JP', decoder: 'poly', must: index.jis0208.filter((_, p) => p < 8836) },
  { name: 'Shift_JIS', decoder: 'poly', must: index.jis0208.filter((_, p) => p < 8272 || p > 10715) },
  { name: 'EUC-KR', decoder: 'poly', must: index['euc-kr'] },
  { name: 'x-user-defined', decoder: 'poly', must: range(128).map((i) => 0xf780 + i) },
);
// gb18030 writes every scalar value but U+E5E5; GBK every one with a
// two-byte pointer, and the euro sign.
const gbTwoByte = range(23940).map((p) => {
  const t = p % 190;
  const bytes = [Math.floor(p / 190) + 0x81, t + (t < 0x3f ? 0x40 : 0x41)];
  try {
    const s = new TextDecoder('gb18030', { fatal: true }).decode(Uint8Array.from(bytes));
    return [...s].length === 1 ? s.codePointAt(0) : null;
  } catch (e) {
    return null;
  }
});
cases.find((c) => c.name === 'GBK').must = gbTwoByte.concat([0x20ac]);

let failures = 0;
const fail = (msg) => { if (++failures <= 40) console.error(msg); };
for (const c of cases) {
  // The standard decodes GBK with the gb18030 decoder (Node's GBK is ICU's
  // own table), and ISO-8859-8-I with ISO-8859-8's index (the polyfill finds
  // none for it).
  const label = { GBK: 'gb18030', 'ISO-8859-8-I': 'ISO-8859-8' }[c.name] || c.name;
  const dec = c.decoder === 'node' ? new TextDecoder(label, { fatal: true })
                                   : new Poly.TextDecoder(label, { fatal: true });
  // The standard's deliberate one-way mappings: the yen sign and overline
  // to the ASCII bytes they share, minus to the full-width hyphen-minus,
  // and in ISO-2022-JP half-width to full-width katakana.
  const oneWay = {};
  if (['EUC-JP', 'Shift_JIS', 'ISO-2022-JP'].includes(c.name)) {
    Object.assign(oneWay, { 0xa5: 0x5c, 0x203e: 0x7e, 0x2212: 0xff0d });
  }
  if (c.name === 'ISO-2022-JP') {
    Object.assign(oneWay, { 0xa5: 0xa5, 0x203e: 0x203e });  // kept in the Roman set
    const halfWidth = [...'\u3002\u300C\u300D\u3001\u30FB\u30F2\u30A1\u30A3\u30A5\u30A7\u30A9\u30E3\u30E5\u30E7\u30C3\u30FC\u30A2\u30A4\u30A6\u30A8\u30AA\u30AB\u30AD\u30AF\u30B1\u30B3\u30B5\u30B7\u30B9\u30BB\u30BD\u30BF\u30C1\u30C4\u30C6\u30C8\u30CA\u30CB\u30CC\u30CD\u30CE\u30CF\u30D2\u30D5\u30D8\u30DB\u30DE\u30DF\u30E0\u30E1\u30E2\u30E4\u30E6\u30E8\u30E9\u30EA\u30EB\u30EC\u30ED\u30EF\u30F3\u309B\u309C'];
    halfWidth.forEach((ch, i) => { oneWay[0xff61 + i] = ch.codePointAt(0); });
  }
  const out = execFileSync(encodeAll, [c.name], { maxBuffer: 1 << 30 }).toString();
  const written = new Set();
  for (const line of out.split('\n')) {
    if (!line) continue;
    const [cpHex, bytesHex] = line.split(' ');
    const cp = parseInt(cpHex, 16);
    written.add(cp);
    let back;
    try {
      back = dec.decode(Uint8Array.from(Buffer.from(bytesHex, 'hex')));
    } catch (e) {
      back = 'undecodable';
    }
    if (back !== String.fromCodePoint(oneWay[cp] ?? cp)) fail(`${c.name}: U+${cpHex} -> ${bytesHex} -> ${escape(back)}`);
  }
  const must = new Set((c.must || []).filter((cp) => cp !== null && cp !== undefined && cp >= 0x80));
  if (c.name === 'gb18030') {
    // Every scalar value but U+E5E5 and the private-use code points whose
    // two-byte forms the 2024 revision gave to the vertical forms.
    const lost = new Set(index.gb18030.filter((cp, p) => cp !== gbTwoByte[p]));
    for (let cp = 0x80; cp <= 0x10ffff; ++cp) {
      if ((cp < 0xd800 || cp > 0xdfff) && cp !== 0xe5e5 && !lost.has(cp)) must.add(cp);
    }
  }
  for (const cp of must) if (!written.has(cp)) fail(`${c.name}: U+${cp.toString(16)} is not written`);
  console.log(`${c.name}: ${written.size} code points`);
}
if (failures) {
  console.error(`${failures} failure(s)`);
  process.exit(1);
}
console.log('all encoders round-trip');
