// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { decodeFrame, ProtocolError, RawRecord, RecordParser } from 'dovrin';

function record(tag: string, payload: Uint8Array): Uint8Array {
  const bytes = new Uint8Array(8 + payload.length);
  bytes.set(Buffer.from(tag, 'latin1'));
  new DataView(bytes.buffer).setUint32(4, payload.length, false);
  bytes.set(payload, 8);
  return bytes;
}

function framePayload(width: number, height: number, fill: number): Uint8Array {
  const p = new Uint8Array(8 + width * height * 4).fill(fill);
  new DataView(p.buffer).setUint32(0, width, false);
  new DataView(p.buffer).setUint32(4, height, false);
  return p;
}

const records: RawRecord[] = [
  { tag: 'FRAM', payload: framePayload(3, 2, 7) },
  { tag: 'FRAM', payload: framePayload(1, 1, 9) },
  { tag: 'XTRA', payload: new Uint8Array(0) },
  { tag: 'ERR ', payload: new Uint8Array(Buffer.from('disconnected')) },
];
const stream = Buffer.concat(records.map((r) => record(r.tag, r.payload)));

function parseInChunks(sizes: (at: number) => number): RawRecord[] {
  const parser = new RecordParser();
  const out: RawRecord[] = [];
  for (let at = 0; at < stream.length; ) {
    const n = Math.max(1, sizes(at));
    out.push(...parser.push(stream.subarray(at, at + n)));
    at += n;
  }
  assert.equal(parser.inRecord, false);
  return out.map((r) => ({ tag: r.tag, payload: new Uint8Array(r.payload) }));
}

// Catches records lost, merged or cut when the pipe splits them anywhere, or hands several over at once.
describe('records are read whatever the chunks', () => {
  const cases: [string, (at: number) => number][] = [
    ['the whole stream in one chunk', () => stream.length],
    ['one byte at a time', () => 1],
    ['three bytes at a time', () => 3],
    ['seven bytes at a time, across every header', () => 7],
    ['chunks of 13 bytes', () => 13],
    ['a chunk ending inside the first length field', (at) => (at === 0 ? 6 : 40)],
  ];
  for (const [name, sizes] of cases) test(name, () => assert.deepEqual(parseInChunks(sizes), records));

  test('every split into two chunks', () => {
    for (let cut = 1; cut < stream.length; ++cut)
      assert.deepEqual(parseInChunks((at) => (at === 0 ? cut : stream.length)), records, `cut at ${cut}`);
  });
});

// Catches a length that would make the reader allocate or wait for gigabytes.
test('an absurd length is a protocol error', () => {
  const header = Buffer.from('FRAM\xff\xff\xff\xf0', 'latin1');
  assert.throws(() => new RecordParser().push(header), ProtocolError);
  assert.throws(() => new RecordParser(100).push(record('FRAM', new Uint8Array(101))), ProtocolError);
});

// Catches a cut stream passing for a whole one.
test('a record cut short leaves the parser inside it', () => {
  const parser = new RecordParser();
  assert.deepEqual(parser.push(stream.subarray(0, 20)), []);
  assert.equal(parser.inRecord, true);
});

// Catches pixels read at the wrong offset, and a size that disagrees with the pixels passing unnoticed.
test('a frame payload gives its size and pixels', () => {
  const frame = decodeFrame(framePayload(3, 2, 7));
  assert.deepEqual([frame.width, frame.height, frame.data.length], [3, 2, 24]);
  assert.ok(frame.data.every((b) => b === 7));
  assert.throws(() => decodeFrame(framePayload(3, 2, 7).subarray(0, 20)), ProtocolError);
});
