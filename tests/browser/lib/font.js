// The characters a WOFF2 font maps to a glyph, read from its cmap table.
import { brotliDecompressSync } from 'node:zlib';

const CMAP_TAG_INDEX = 0;
const TRANSFORMABLE = new Set([10, 11]); // glyf, loca: transform 0 means transformed
const HMTX_TAG_INDEX = 3; // hmtx: transform 1 means transformed

function base128(buf, pos) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    const b = buf[pos + i];
    value = value * 128 + (b & 0x7f);
    if ((b & 0x80) === 0) return [value, pos + i + 1];
  }
  throw new Error('bad UIntBase128');
}

// The uncompressed bytes of the cmap table of a single-font WOFF2 file.
function cmapTable(woff2) {
  if (woff2.toString('latin1', 0, 4) !== 'wOF2') throw new Error('not a WOFF2 file');
  const numTables = woff2.readUInt16BE(12);
  let pos = 48;
  let offset = 0;
  let found = null;
  for (let i = 0; i < numTables; i++) {
    const flags = woff2[pos++];
    const tagIndex = flags & 0x3f;
    const transform = flags >> 6;
    if (tagIndex === 63) pos += 4;
    let origLength;
    [origLength, pos] = base128(woff2, pos);
    let length = origLength;
    const transformed = TRANSFORMABLE.has(tagIndex) ? transform === 0 : tagIndex === HMTX_TAG_INDEX && transform === 1;
    if (transformed) [length, pos] = base128(woff2, pos);
    if (tagIndex === CMAP_TAG_INDEX) found = { offset, length };
    offset += length;
  }
  if (!found) throw new Error('no cmap table');
  const stream = brotliDecompressSync(woff2.subarray(pos));
  return stream.subarray(found.offset, found.offset + found.length);
}

function format4(t, at, into) {
  const segX2 = t.readUInt16BE(at + 6);
  const ends = at + 14;
  const starts = ends + segX2 + 2;
  const deltas = starts + segX2;
  const ranges = deltas + segX2;
  for (let s = 0; s < segX2; s += 2) {
    const end = t.readUInt16BE(ends + s);
    const start = t.readUInt16BE(starts + s);
    const delta = t.readUInt16BE(deltas + s);
    const range = t.readUInt16BE(ranges + s);
    for (let c = start; c <= end && c !== 0xffff; c++) {
      let glyph;
      if (range === 0) glyph = (c + delta) & 0xffff;
      else {
        const g = t.readUInt16BE(ranges + s + range + 2 * (c - start));
        glyph = g === 0 ? 0 : (g + delta) & 0xffff;
      }
      if (glyph !== 0) into.add(c);
    }
  }
}

function format12(t, at, into) {
  const groups = t.readUInt32BE(at + 12);
  for (let g = 0; g < groups; g++) {
    const p = at + 16 + 12 * g;
    const start = t.readUInt32BE(p);
    const end = t.readUInt32BE(p + 4);
    for (let c = start; c <= end; c++) into.add(c);
  }
}

// Code points with a glyph, from the font's Unicode subtables.
export function fontCodePoints(woff2) {
  const t = cmapTable(woff2);
  const found = new Set();
  const count = t.readUInt16BE(2);
  for (let i = 0; i < count; i++) {
    const platform = t.readUInt16BE(4 + 8 * i);
    const encoding = t.readUInt16BE(6 + 8 * i);
    const at = t.readUInt32BE(8 + 8 * i);
    if (!(platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10)))) continue;
    const format = t.readUInt16BE(at);
    if (format === 4) format4(t, at, found);
    else if (format === 12) format12(t, at, found);
  }
  return found;
}
