// Test oracle: two independent Parquet readers from npm read our files back.
//
//   node parquet_js_oracle.mjs read <file.parquet>     prints what both readers see
//   node parquet_js_oracle.mjs thrift <hex>            decodes one compact-protocol struct
//   node parquet_js_oracle.mjs rewrite <in.parquet> <out.parquet>
//                                                      parquet-wasm writes the same rows, SNAPPY
//
// `read` prints {"metadata": footer as hyparquet decodes it, "hyparquet":
// {"columns": [[value...]...]}, "parquet_wasm": {"schema": [{name, type,
// nullable}], "columns": [[value...]...]}}. Values are canonical and exact:
// null for null, booleans as JSON booleans, integers, days, microseconds
// and unscaled decimals as decimal text, floats as "NaN" or the hex of their
// IEEE bits, binary as hex, text as itself. hyparquet is asked for raw
// values (no UTF-8 guessing, no Date objects, decimals unscaled) so that its
// conveniences can't hide a fault; parquet-wasm's Arrow table goes through
// the apache-arrow library, which restores the types from "ARROW:schema".
import fs from 'node:fs';

const modules = new URL('../../../.tools/node/node_modules/', import.meta.url);
const hyparquet = await import(new URL('hyparquet/src/index.js', modules));
const { deserializeTCompactProtocol } = await import(new URL('hyparquet/src/thrift.js', modules));
const wasm = (await import(new URL('parquet-wasm/node/parquet_wasm.js', modules))).default;
const arrow = await import(new URL('apache-arrow/Arrow.node.mjs', modules));

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const utf8 = new TextDecoder('utf-8', { fatal: true });

function floatText(v, bits) {
  if (Number.isNaN(v)) return 'NaN';
  const view = new DataView(new ArrayBuffer(8));
  if (bits === 32) {
    view.setFloat32(0, v);
    return view.getUint32(0).toString(16).padStart(8, '0');
  }
  view.setFloat64(0, v);
  return view.getBigUint64(0).toString(16).padStart(16, '0');
}

// Big-endian two's complement bytes as a decimal text.
function signedBigEndian(bytes) {
  let v = 0n;
  for (const b of bytes) v = (v << 8n) | BigInt(b);
  if (bytes.length && bytes[0] & 0x80) v -= 1n << BigInt(8 * bytes.length);
  return v.toString();
}

// JSON for anything the footer decoder returns.
function plain(value) {
  return JSON.parse(JSON.stringify(value, (_, v) => {
    if (typeof v === 'bigint') return v.toString();
    if (v instanceof Uint8Array) return hex(v);
    if (v instanceof Date) return v.toISOString();
    if (typeof v === 'number' && !Number.isFinite(v)) return String(v);
    return v;
  }));
}

// ---- hyparquet ----

async function readHyparquet(file) {
  const metadata = hyparquet.parquetMetadata(file);
  // Without the DECIMAL annotation hyparquet hands over the stored integers
  // or bytes instead of floating-point numbers; the footer printed below
  // still shows the annotation as written.
  const raw = {
    ...metadata,
    schema: metadata.schema.map((e) =>
      e.converted_type === 'DECIMAL' ? { ...e, converted_type: undefined, logical_type: undefined } : e),
  };
  const leaves = metadata.schema.slice(1);
  let rows = [];
  await hyparquet.parquetRead({
    file,
    metadata: raw,
    utf8: false,
    parsers: {
      timestampFromMicroseconds: (v) => v,
      dateFromDays: (v) => v,
      stringFromBytes: (b) => (b == null ? b : utf8.decode(b)),
    },
    onComplete: (r) => { rows = r; },
  });
  const columns = leaves.map((e, c) => rows.map((row) => {
    const v = row[c];
    if (v === null || v === undefined) return null;
    switch (e.type) {
      case 'BOOLEAN': return v;
      case 'FLOAT': return floatText(v, 32);
      case 'DOUBLE': return floatText(v, 64);
      case 'FIXED_LEN_BYTE_ARRAY': return signedBigEndian(v);
      case 'BYTE_ARRAY': return typeof v === 'string' ? v : hex(v);
      default: return String(v);
    }
  }));
  return { metadata: plain(metadata), columns };
}

// ---- parquet-wasm through apache-arrow ----

const UNITS = ['Second', 'Millisecond', 'Microsecond', 'Nanosecond'];

function typeText(t) {
  const D = arrow.DataType;
  if (D.isBool(t)) return 'Boolean';
  if (D.isInt(t)) return `${t.isSigned ? 'Int' : 'UInt'}${t.bitWidth}`;
  if (D.isFloat(t)) return ['Float16', 'Float32', 'Float64'][t.precision];
  if (D.isUtf8(t)) return 'Utf8';
  if (D.isBinary(t)) return 'Binary';
  if (D.isDate(t)) return t.unit === arrow.DateUnit.DAY ? 'Date32' : 'Date64';
  if (D.isTime(t)) return `Time${t.bitWidth}(${UNITS[t.unit]})`;
  if (D.isTimestamp(t)) return `Timestamp(${UNITS[t.unit]}, ${t.timezone ? `Some("${t.timezone}")` : 'None'})`;
  if (D.isDecimal(t)) return `Decimal${t.bitWidth}(${t.precision}, ${t.scale})`;
  return `other ${t}`;
}

function arrowValue(data, i) {
  const t = data.type;
  const D = arrow.DataType;
  if (!data.getValid(i)) return null;
  if (D.isBool(t)) return arrow.makeVector(data).get(i);
  if (D.isFloat(t)) return floatText(data.values[i], t.precision === 1 ? 32 : 64);
  if (D.isUtf8(t)) return arrow.makeVector(data).get(i);
  if (D.isBinary(t)) return hex(arrow.makeVector(data).get(i));
  if (D.isDecimal(t)) {
    const words = t.bitWidth / 32;
    let v = 0n;
    for (let k = words - 1; k >= 0; --k) v = (v << 32n) | BigInt(data.values[words * i + k]);
    if (v >= 1n << BigInt(t.bitWidth - 1)) v -= 1n << BigInt(t.bitWidth);
    return v.toString();
  }
  return String(data.values[i]);
}

function readParquetWasm(file) {
  const table = arrow.tableFromIPC(wasm.readParquet(file).intoIPCStream());
  return {
    schema: table.schema.fields.map((f) => ({ name: f.name, type: typeText(f.type), nullable: f.nullable })),
    columns: table.schema.fields.map((_, c) => {
      const out = [];
      for (const data of table.getChildAt(c).data) for (let i = 0; i < data.length; ++i) out.push(arrowValue(data, i));
      return out;
    }),
  };
}

// ---- commands ----

const [command, ...args] = process.argv.slice(2);
let out;
if (command === 'read') {
  const file = new Uint8Array(fs.readFileSync(args[0]));
  const buffer = file.buffer.slice(file.byteOffset, file.byteOffset + file.byteLength);
  const { metadata, columns } = await readHyparquet(buffer);
  out = { metadata, hyparquet: { columns }, parquet_wasm: readParquetWasm(file) };
} else if (command === 'thrift') {
  const bytes = Uint8Array.from(args[0].match(/../g) ?? [], (h) => parseInt(h, 16));
  const reader = { view: new DataView(bytes.buffer), offset: 0 };
  out = { value: plain(deserializeTCompactProtocol(reader)), consumed: reader.offset };
} else if (command === 'rewrite') {
  const table = wasm.readParquet(new Uint8Array(fs.readFileSync(args[0])));
  let rows = 0;
  for (let i = 0, batch; (batch = table.recordBatch(i)); ++i) rows += batch.numRows;
  const properties = new wasm.WriterPropertiesBuilder().setCompression(wasm.Compression.SNAPPY).build();
  fs.writeFileSync(args[1], wasm.writeParquet(table, properties));
  out = { rows };
} else {
  throw new Error(`unknown command ${command}`);
}
process.stdout.write(JSON.stringify(out));
