// Test oracle: the Apache Arrow JavaScript library reads and writes IPC
// streams and files so the columnar tests can check interoperability.
//
//   node arrow_js_oracle.cjs read <path>                 prints what the file holds
//   node arrow_js_oracle.cjs write <stream|file> <path>  writes sample batches, prints them
//
// What is printed is a canonical JSON form shared with the C++ side:
// {"schema": [{"name", "type", "nullable"}], "batches": [{"rows", "columns": [[value...]]}]}
// with every value as text (integers, dates, times and timestamps as their
// raw integer, half floats as their 16 bits, Decimal128 unscaled, Decimal256
// at its scale, binary, fixed-size binary and the DayTime and MonthDayNano
// intervals in hex), booleans as JSON booleans, dictionary values decoded,
// and null for nulls.
'use strict';
const fs = require('fs');
const arrow = require('apache-arrow');

const UNITS = ['Second', 'Millisecond', 'Microsecond', 'Nanosecond'];

function typeText(t) {
  const D = arrow.DataType;
  if (D.isDictionary(t)) return `Dictionary(${typeText(t.indices)}, ${typeText(t.dictionary)})`;
  if (D.isNull(t)) return 'Null';
  if (D.isBool(t)) return 'Boolean';
  if (D.isInt(t)) return `${t.isSigned ? 'Int' : 'UInt'}${t.bitWidth}`;
  if (D.isFloat(t)) return ['Float16', 'Float32', 'Float64'][t.precision];
  if (D.isLargeUtf8(t)) return 'LargeUtf8';
  if (D.isUtf8(t)) return 'Utf8';
  if (D.isLargeBinary(t)) return 'LargeBinary';
  if (D.isBinary(t)) return 'Binary';
  if (D.isDate(t)) return t.unit === arrow.DateUnit.DAY ? 'Date32' : 'Date64';
  if (D.isTime(t)) return `Time${t.bitWidth}(${UNITS[t.unit]})`;
  if (D.isTimestamp(t))
    return `Timestamp(${UNITS[t.unit]}, ${t.timezone ? `Some("${t.timezone}")` : 'None'})`;
  if (D.isDecimal(t)) return `Decimal${t.bitWidth}(${t.precision}, ${t.scale})`;
  if (D.isDuration(t)) return `Duration(${UNITS[t.unit]})`;
  if (D.isInterval(t)) return `Interval(${['YearMonth', 'DayTime', 'MonthDayNano'][t.unit]})`;
  if (D.isFixedSizeBinary(t)) return `FixedSizeBinary(${t.byteWidth})`;
  return `unsupported ${t}`;
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Two's complement little-endian 32-bit words as a decimal text at `scale`.
function decimalText(words, scale) {
  const bits = BigInt(32 * words.length);
  let v = 0n;
  for (let k = words.length - 1; k >= 0; --k) v = (v << 32n) | BigInt(words[k]);
  if (v >= 1n << (bits - 1n)) v -= 1n << bits;
  if (scale === 0) return v.toString();
  const digits = (v < 0n ? -v : v).toString().padStart(scale + 1, '0');
  return `${v < 0n ? '-' : ''}${digits.slice(0, -scale)}.${digits.slice(-scale)}`;
}

// The raw bytes of fixed-width value `i`.
function rawBytes(data, i) {
  const { values, stride } = data;
  const width = values.BYTES_PER_ELEMENT * stride;
  return new Uint8Array(values.buffer, values.byteOffset + i * width, width);
}

// Value `i` of one chunk of data, in canonical form.
function valueText(data, i) {
  const t = data.type;
  const D = arrow.DataType;
  if (D.isNull(t) || !data.getValid(i)) return null;
  if (D.isDictionary(t)) {
    const index = Number(data.values[i]);
    return data.dictionary.get(index);
  }
  if (D.isBool(t)) return arrow.makeVector(data).get(i);
  if (D.isUtf8(t) || D.isLargeUtf8(t)) return arrow.makeVector(data).get(i);
  if (D.isBinary(t) || D.isLargeBinary(t)) return hex(arrow.makeVector(data).get(i));
  if (D.isDecimal(t)) {
    const stride = t.bitWidth / 32;
    return t.bitWidth === 128
      ? decimalText(data.values.subarray(stride * i, stride * (i + 1)), 0)
      : decimalText(data.values.subarray(stride * i, stride * (i + 1)), t.scale);
  }
  if (D.isFixedSizeBinary(t) || (D.isInterval(t) && t.unit !== arrow.IntervalUnit.YEAR_MONTH))
    return hex(rawBytes(data, i));
  return String(data.values[i]);
}

function describe(schema, batches) {
  return {
    schema: schema.fields.map((f) => ({ name: f.name, type: typeText(f.type), nullable: f.nullable })),
    batches: batches.map((b) => ({
      rows: b.numRows,
      columns: schema.fields.map((_, c) => {
        const out = [];
        for (const data of b.getChildAt(c).data)
          for (let i = 0; i < data.length; ++i) out.push(valueText(data, i));
        return out;
      }),
    })),
  };
}

function read(path) {
  const reader = arrow.RecordBatchReader.from(fs.readFileSync(path)).open();
  const schema = reader.schema;  // cleared once the reader is drained
  const batches = [];
  for (const batch of reader) batches.push(batch);
  return describe(schema, batches);
}

// ---- sample data, built from raw buffers so every value is exact ----

const isNull = (i) => i % 5 === 3;

function bitmap(n, valid) {
  const out = new Uint8Array(((n + 63) >> 6) << 3);
  for (let i = 0; i < n; ++i) if (valid(i)) out[i >> 3] |= 1 << (i & 7);
  return out;
}

function column(type, n, values, { nullable = true } = {}) {
  const valid = (i) => !(nullable && isNull(i));
  let nullCount = 0;
  for (let i = 0; i < n; ++i) if (!valid(i)) ++nullCount;
  const props = { type, length: n, nullCount, nullBitmap: nullCount ? bitmap(n, valid) : null };
  return arrow.makeData({ ...props, ...values(valid) });
}

function fixed(ArrayType, n, f) {
  return (valid) => ({ data: ArrayType.from({ length: n }, (_, i) => (valid(i) ? f(i) : ArrayType === BigInt64Array || ArrayType === BigUint64Array ? 0n : 0)) });
}

// Fixed-width values given as bytes (`width` per value).
function rawFixed(ArrayType, n, width, f) {
  return (valid) => {
    const bytes = new Uint8Array(n * width);
    for (let i = 0; i < n; ++i) if (valid(i)) bytes.set(f(i), i * width);
    return { data: new ArrayType(bytes.buffer) };
  };
}

function varwidth(OffsetArray, n, f) {
  return (valid) => {
    const parts = [];
    const offsets = new OffsetArray(n + 1);
    let at = 0;
    for (let i = 0; i < n; ++i) {
      const bytes = valid(i) ? f(i) : new Uint8Array(0);
      parts.push(bytes);
      at += bytes.length;
      offsets[i + 1] = OffsetArray === BigInt64Array ? BigInt(at) : at;
    }
    const data = new Uint8Array(at);
    let pos = 0;
    for (const p of parts) {
      data.set(p, pos);
      pos += p.length;
    }
    return { valueOffsets: offsets, data };
  };
}

function sampleBatch(n) {
  const utf8 = new TextEncoder();
  const text = (i) => (i === 0 ? '' : `row-${i}${i % 4 === 0 ? '-h\u00e9llo\u2713' : ''}`);
  const bytes = (i, base) => Uint8Array.from({ length: i % 4 }, (_, k) => (base + i + k) % 256);
  const B = BigInt;
  const e20 = 10n ** 20n;
  const raw = (i, width) => Uint8Array.from({ length: width }, (_, k) => (i * 31 + k * 7) % 256);
  const decimalWords = (v) => {
    const u = v < 0n ? v + (1n << 128n) : v;
    return [0, 1, 2, 3].map((k) => Number((u >> B(32 * k)) & 0xffffffffn));
  };
  const cols = [
    ['null', arrow.makeData({ type: new arrow.Null(), length: n, nullCount: n })],
    ['bool', column(new arrow.Bool(), n, (valid) => ({ data: bitmap(n, (i) => valid(i) && i % 3 === 0) }))],
    ['i8', column(new arrow.Int8(), n, fixed(Int8Array, n, (i) => ((i * 7) % 256) - 128))],
    ['i16', column(new arrow.Int16(), n, fixed(Int16Array, n, (i) => i * 1000 - 20000))],
    ['i32', column(new arrow.Int32(), n, fixed(Int32Array, n, (i) => i * 100000 - 1000000), { nullable: false })],
    ['i64', column(new arrow.Int64(), n, fixed(BigInt64Array, n, (i) => (i === 0 ? -(2n ** 63n) : i === 1 ? 2n ** 63n - 1n : B(i - 10) * 1234567890123n)))],
    ['u8', column(new arrow.Uint8(), n, fixed(Uint8Array, n, (i) => (i * 5) % 256))],
    ['u16', column(new arrow.Uint16(), n, fixed(Uint16Array, n, (i) => (i * 2000) % 65536))],
    ['u32', column(new arrow.Uint32(), n, fixed(Uint32Array, n, (i) => (i === 0 ? 4294967295 : (i * 100000000) % 4294967296)))],
    ['u64', column(new arrow.Uint64(), n, fixed(BigUint64Array, n, (i) => (i === 0 ? 2n ** 64n - 1n : B(i) * 1000000000000000n)))],
    ['f32', column(new arrow.Float32(), n, fixed(Float32Array, n, (i) => i * 0.25 - 3))],
    ['f64', column(new arrow.Float64(), n, fixed(Float64Array, n, (i) => i * 0.1 - 1))],
    ['utf8', column(new arrow.Utf8(), n, varwidth(Int32Array, n, (i) => utf8.encode(text(i))))],
    ['large_utf8', column(new arrow.LargeUtf8(), n, varwidth(BigInt64Array, n, (i) => utf8.encode(text(i) + 'L')))],
    ['binary', column(new arrow.Binary(), n, varwidth(Int32Array, n, (i) => bytes(i, 0)))],
    ['large_binary', column(new arrow.LargeBinary(), n, varwidth(BigInt64Array, n, (i) => bytes(i, 200)))],
    ['date32', column(new arrow.DateDay(), n, fixed(Int32Array, n, (i) => (i - 10) * 1000))],
    ['date64', column(new arrow.DateMillisecond(), n, fixed(BigInt64Array, n, (i) => B(i - 10) * 86400000n * 100n))],
    ['time32_s', column(new arrow.TimeSecond(), n, fixed(Int32Array, n, (i) => (i * 3600) % 86400))],
    ['time32_ms', column(new arrow.TimeMillisecond(), n, fixed(Int32Array, n, (i) => (i * 1234567) % 86400000))],
    ['time64_us', column(new arrow.TimeMicrosecond(), n, fixed(BigInt64Array, n, (i) => (B(i) * 3000000123n) % 86400000000n))],
    ['time64_ns', column(new arrow.TimeNanosecond(), n, fixed(BigInt64Array, n, (i) => (B(i) * 3000000123456n) % 86400000000000n))],
    ...[
      ['ts_s', arrow.TimeUnit.SECOND, null],
      ['ts_ms', arrow.TimeUnit.MILLISECOND, null],
      ['ts_us', arrow.TimeUnit.MICROSECOND, null],
      ['ts_ns', arrow.TimeUnit.NANOSECOND, null],
      ['ts_us_utc', arrow.TimeUnit.MICROSECOND, 'UTC'],
    ].map(([name, unit, tz]) => [name, column(new arrow.Timestamp(unit, tz), n, fixed(BigInt64Array, n, (i) => B(i - 10) * 1700000003n))]),
    ['decimal', column(new arrow.Decimal(10, 38, 128), n, (valid) => {
      const words = new Uint32Array(4 * n);
      for (let i = 0; i < n; ++i) if (valid(i)) words.set(decimalWords(i === 0 ? 10n ** 38n - 1n : B(i - 10) * e20 + B(i)), 4 * i);
      return { data: words };
    })],
    ['dict', column(new arrow.Dictionary(new arrow.Utf8(), new arrow.Int32()), n, (valid) => ({
      data: Int32Array.from({ length: n }, (_, i) => (valid(i) ? i % 3 : 0)),
      dictionary: arrow.vectorFromArray(['red', 'green', 'blue'], new arrow.Utf8()),
    }))],
    ['f16', column(new arrow.Float16(), n, fixed(Uint16Array, n, (i) => (0x3c00 + i * 37) & 0xffff))],
    ['duration_us', column(new arrow.Duration(arrow.TimeUnit.MICROSECOND), n, fixed(BigInt64Array, n, (i) => B(i - 10) * 86400000001n))],
    ['interval_ym', column(new arrow.IntervalYearMonth(), n, fixed(Int32Array, n, (i) => i * 13 - 100))],
    ['interval_dt', column(new arrow.IntervalDayTime(), n, rawFixed(Int32Array, n, 8, (i) => raw(i, 8)))],
    ['interval_mdn', column(new arrow.IntervalMonthDayNano(), n, rawFixed(Int32Array, n, 16, (i) => raw(i + 1, 16)))],
    ['fixed3', column(new arrow.FixedSizeBinary(3), n, rawFixed(Uint8Array, n, 3, (i) => raw(i + 2, 3)))],
    ['decimal256', column(new arrow.Decimal(20, 76, 256), n, rawFixed(Uint32Array, n, 32, (i) => {
      let v = B(i - 10) * (1n << 200n) + B(i);
      if (v < 0n) v += 1n << 256n;
      return Uint8Array.from({ length: 32 }, (_, k) => Number((v >> B(8 * k)) & 0xffn));
    }))],
    // A dictionary in two chunks: the writer sends the second as a delta.
    ['dict_delta', column(new arrow.Dictionary(new arrow.Utf8(), new arrow.Int8()), n, (valid) => ({
      data: Int8Array.from({ length: n }, (_, i) => (valid(i) ? (i * 2) % 5 : 0)),
      dictionary: new arrow.Vector([
        arrow.vectorFromArray(['north', 'south'], new arrow.Utf8()).data[0],
        arrow.vectorFromArray(['east', 'west', 'up'], new arrow.Utf8()).data[0],
      ]),
    }))],
  ];
  const fields = cols.map(([name, data]) => new arrow.Field(name, data.type, name !== 'i32'));
  const schema = new arrow.Schema(fields);
  const struct = arrow.makeData({ type: new arrow.Struct(fields), length: n, nullCount: 0, children: cols.map(([, d]) => d) });
  return new arrow.RecordBatch(schema, struct);
}

function write(format, path) {
  const whole = sampleBatch(37);
  const batches = [whole, whole.slice(0, 0), whole.slice(5, 25)];
  const table = new arrow.Table(whole.schema, batches);
  fs.writeFileSync(path, arrow.tableToIPC(table, format));
  return describe(whole.schema, batches);
}

const [command, ...args] = process.argv.slice(2);
let out;
if (command === 'read') out = read(args[0]);
else if (command === 'write') out = write(args[0], args[1]);
else throw new Error(`unknown command ${command}`);
process.stdout.write(JSON.stringify(out));
