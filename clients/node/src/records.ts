// SPDX-License-Identifier: MIT
import { ProtocolError } from './errors';

/** One record of `dovrin-cam stream`: a four-character tag and its payload. */
export interface RawRecord {
  tag: string;
  payload: Uint8Array;
}

const kHeaderBytes = 8;

/** The largest payload accepted: a 4096 × 4096 BGRA frame with its size, far past any camera's. */
export const kMaxPayload = 8 + 4096 * 4096 * 4;

/**
 * Reads records (4-byte tag, 4-byte big-endian length, payload) from a stream as its chunks come: a record may be
 * split across chunks, and a chunk may hold several. Only the record being read is held.
 */
export class RecordParser {
  private readonly header = new Uint8Array(kHeaderBytes);
  private headerFill = 0;
  private tag = '';
  private payload: Uint8Array | null = null;
  private payloadFill = 0;

  constructor(private readonly maxPayload = kMaxPayload) {}

  /** The records this chunk completes; throws a ProtocolError at a length past the limit. */
  push(chunk: Uint8Array): RawRecord[] {
    const records: RawRecord[] = [];
    let at = 0;
    while (at < chunk.length) {
      if (this.payload === null) {
        const n = Math.min(kHeaderBytes - this.headerFill, chunk.length - at);
        this.header.set(chunk.subarray(at, at + n), this.headerFill);
        this.headerFill += n;
        at += n;
        if (this.headerFill === kHeaderBytes) this.beginPayload();
      } else {
        const n = Math.min(this.payload.length - this.payloadFill, chunk.length - at);
        this.payload.set(chunk.subarray(at, at + n), this.payloadFill);
        this.payloadFill += n;
        at += n;
      }
      if (this.payload !== null && this.payloadFill === this.payload.length) {
        records.push({ tag: this.tag, payload: this.payload });
        this.payload = null;
        this.headerFill = 0;
      }
    }
    return records;
  }

  /** Whether a record has begun and not ended: at the end of the stream, a cut record. */
  get inRecord(): boolean {
    return this.headerFill > 0;
  }

  private beginPayload(): void {
    const view = new DataView(this.header.buffer, this.header.byteOffset, kHeaderBytes);
    const length = view.getUint32(4, false);
    this.tag = String.fromCharCode(...this.header.subarray(0, 4));
    if (length > this.maxPayload)
      throw new ProtocolError(
        `a ${JSON.stringify(this.tag)} record of ${length} bytes, over the limit of ${this.maxPayload}`,
      );
    this.payload = new Uint8Array(length);
    this.payloadFill = 0;
  }
}

/** A camera frame: BGRA pixels, rows packed (`width * 4` bytes each). */
export interface Frame {
  width: number;
  height: number;
  data: Uint8Array;
}

/** The frame a `FRAM` payload holds; throws a ProtocolError when its size does not match its pixels. */
export function decodeFrame(payload: Uint8Array): Frame {
  if (payload.length < 8) throw new ProtocolError(`a FRAM record of ${payload.length} bytes`);
  const view = new DataView(payload.buffer, payload.byteOffset, 8);
  const width = view.getUint32(0, false);
  const height = view.getUint32(4, false);
  if (payload.length !== 8 + width * height * 4)
    throw new ProtocolError(`a ${width}x${height} frame in a FRAM record of ${payload.length} bytes`);
  return { width, height, data: payload.subarray(8) };
}
