// SPDX-License-Identifier: MIT
import { Ended, start, Started, stopAndWait } from './children';
import { describeEnd, runJson } from './command';
import { CameraError, CameraErrorCode, CommandError, ProtocolError } from './errors';
import { findProgram, ProgramOptions } from './programs';
import { decodeFrame, Frame, RecordParser } from './records';

export interface CameraDevice {
  id: string;
  name: string;
}

export interface CameraListing {
  auth: string;
  devices: CameraDevice[];
}

const kCodes: readonly CameraErrorCode[] = ['denied', 'disconnected', 'nodevice', 'failed'];
// The exit statuses that stand for each code, for a program that ended without its record.
const kStatusCodes: Record<number, CameraErrorCode> = { 2: 'denied', 3: 'disconnected', 4: 'nodevice', 5: 'failed' };

/** How long a stopped program is given to end by itself before SIGTERM, and as long again before SIGKILL. */
export const kStopGraceMs = 3000;

// What standard error says about a failure: the program's own line, else its last one.
function failureLine(stderr: string): string {
  const lines = stderr.split('\n').filter((l) => l.trim() !== '');
  return lines.filter((l) => l.startsWith('camera: ')).at(-1) ?? lines.at(-1) ?? '';
}

type Outcome = { error?: Error };

/**
 * The frames of one `dovrin-cam stream`, as an async iterator. Output is read all the time; while the consumer is busy
 * with a frame only the newest complete frame is kept, so a slow consumer gets fresh frames and the older ones are
 * dropped (counted in `droppedFrames`). The stream ends with a CameraError for an `ERR ` record, or plainly when the
 * program ends without one and with status 0. Breaking out of a `for await` loop stops the program and waits for it.
 */
export class CameraStream implements AsyncIterableIterator<Frame> {
  /** Frames replaced by a newer one before the consumer asked for them. */
  droppedFrames = 0;
  private readonly parser = new RecordParser();
  private pending: Frame | undefined;
  private word: string | undefined;
  private protocolFault: ProtocolError | undefined;
  private outcome: Outcome | undefined;
  private waiter: { resolve: (r: IteratorResult<Frame>) => void; reject: (e: Error) => void } | undefined;
  private stopping: Promise<void> | undefined;

  /** @internal */
  constructor(private readonly started: Started) {
    started.child.stdout!.on('data', (chunk: Buffer) => this.read(chunk));
    void started.closed.then((end) => this.finish(end));
  }

  /** The program's process id. */
  get pid(): number | undefined {
    return this.started.child.pid;
  }

  [Symbol.asyncIterator](): this {
    return this;
  }

  next(): Promise<IteratorResult<Frame>> {
    if (this.pending) {
      const value = this.pending;
      this.pending = undefined;
      return Promise.resolve({ value, done: false });
    }
    if (this.outcome) return this.settled();
    if (this.waiter) return Promise.reject(new Error('next() called again before the frame before it came'));
    return new Promise((resolve, reject) => (this.waiter = { resolve, reject }));
  }

  /** Stops the program (end of its input, then SIGTERM and SIGKILL after a bounded wait) and waits for its end. */
  async return(): Promise<IteratorResult<Frame>> {
    this.pending = undefined;
    if (!this.outcome) {
      this.stopping ??= stopAndWait(this.started, kStopGraceMs);
      await this.stopping;
    }
    this.outcome = {};
    this.waiter?.resolve({ value: undefined, done: true });
    this.waiter = undefined;
    return { value: undefined, done: true };
  }

  private read(chunk: Buffer): void {
    if (this.protocolFault || this.stopping) return;
    try {
      for (const record of this.parser.push(chunk)) {
        if (record.tag === 'FRAM') this.deliver(decodeFrame(record.payload));
        else if (record.tag === 'ERR ') this.word = Buffer.from(record.payload).toString('latin1');
      }
    } catch (e) {
      this.protocolFault = e as ProtocolError;
      this.started.child.kill('SIGTERM');
    }
  }

  private deliver(frame: Frame): void {
    if (this.waiter) {
      this.waiter.resolve({ value: frame, done: false });
      this.waiter = undefined;
      return;
    }
    if (this.pending) ++this.droppedFrames;
    this.pending = frame;
  }

  private finish(end: Ended): void {
    if (this.outcome) return;
    this.outcome = this.stopping ? {} : { error: this.errorFor(end) };
    if (this.waiter && !this.pending) {
      const waiter = this.waiter;
      this.waiter = undefined;
      this.settled().then(waiter.resolve, waiter.reject);
    }
  }

  private errorFor({ status, signal, spawnError }: Ended): Error | undefined {
    if (this.protocolFault) return this.protocolFault;
    const stderr = this.started.stderr.toString();
    if (this.word !== undefined) {
      const code = kCodes.find((c) => c === this.word) ?? 'failed';
      const detail = code === 'failed' ? failureLine(stderr) || `the camera reported ${JSON.stringify(this.word)}` : '';
      return new CameraError(code, detail, status, signal, stderr);
    }
    if (this.parser.inRecord) return new ProtocolError('the stream ended inside a record');
    if (status === 0) return undefined;
    const code = (status !== null && kStatusCodes[status]) || 'failed';
    const detail =
      code === 'failed' ? failureLine(stderr) || `dovrin-cam ${describeEnd(status, signal, spawnError)}` : '';
    return new CameraError(code, detail, status, signal, stderr);
  }

  // The end, once the frames before it were taken: its error once, then plain ends.
  private settled(): Promise<IteratorResult<Frame>> {
    const error = this.outcome!.error;
    if (!error) return Promise.resolve({ value: undefined, done: true });
    this.outcome = {};
    return Promise.reject(error);
  }
}

/** The cameras: `dovrin-cam`. */
export class Camera {
  constructor(private readonly options: ProgramOptions = {}) {}

  private get env(): NodeJS.ProcessEnv {
    return this.options.env ?? process.env;
  }

  private program(): string {
    return findProgram('dovrin-cam', this.options.camPath, this.env);
  }

  /** The cameras there are. */
  async list(): Promise<CameraListing> {
    const answer = await runJson(this.program(), ['list'], this.env);
    if (typeof answer.auth !== 'string' || !Array.isArray(answer.devices))
      throw new CommandError('list: answer without "auth" or "devices"', 0, null, '');
    return { auth: answer.auth, devices: answer.devices as CameraDevice[] };
  }

  /**
   * Streams a camera's frames: `id` from `list()` (the default camera when left out; `selftest` for twenty synthetic
   * frames), at most `width` pixels wide (640 when left out).
   */
  stream(id?: string, width?: number): CameraStream {
    if (width !== undefined && !Number.isSafeInteger(width)) throw new TypeError('width must be an integer');
    const args = ['stream', id ?? '-', ...(width !== undefined ? [String(width)] : [])];
    return new CameraStream(start(this.program(), args, this.env, true));
  }
}
