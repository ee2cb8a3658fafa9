// SPDX-License-Identifier: MIT
import { StringDecoder } from 'node:string_decoder';

import { ProtocolError } from './errors';

/** Splits a byte stream into lines, across chunk boundaries and multi-byte characters. */
export class LineSplitter {
  private readonly decoder = new StringDecoder('utf8');
  private partial = '';

  // An event line is a few hundred bytes; a longer one means the stream is not what it should be.
  constructor(private readonly maxLine = 1 << 20) {}

  push(chunk: Buffer): string[] {
    const text = this.partial + this.decoder.write(chunk);
    const lines = text.split('\n');
    this.partial = lines.pop()!;
    if (this.partial.length > this.maxLine) throw new ProtocolError(`a line longer than ${this.maxLine} characters`);
    return lines;
  }

  /** What is left once the stream ended: a last line without a line feed. */
  end(): string[] {
    const rest = this.partial + this.decoder.end();
    this.partial = '';
    return rest ? [rest] : [];
  }
}
