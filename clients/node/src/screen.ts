// SPDX-License-Identifier: MIT
import { EventEmitter } from 'node:events';

import { endInput, sendLine, start, Started } from './children';
import { describeEnd, runJson } from './command';
import { CommandError, ProtocolError, RecordingError, RecordingErrorCode } from './errors';
import { LineSplitter } from './lines';
import { findProgram, ProgramOptions } from './programs';

export interface Access {
  granted: boolean;
}

export interface Display {
  id: number;
  x: number;
  y: number;
  w: number;
  h: number;
  scale: number;
}

export interface Window {
  id: number;
  pid: number;
  app: string;
  title: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Listing extends Access {
  displays: Display[];
  windows: Window[];
}

export interface RecordOptions {
  /** The MP4 file to write; replaced when it exists. */
  out: string;
  /** Frames a second, 1–60 (30 when left out). */
  fps?: number;
  /** Limit of the longer side, at least 320 (1920 when left out). */
  maxSide?: number;
  /** Whether the pointer is drawn (drawn when left out). */
  cursor?: boolean;
  /** A window to record, by its id in `list()`. */
  window?: number;
  /** A display to record, by its id in `list()` (the main one when left out). */
  display?: number;
  /** A region in global coordinates. */
  rect?: { x: number; y: number; w: number; h: number };
  /** A process whose windows are left out of a display recording. */
  excludePid?: number;
}

export interface StartedEvent {
  ev: 'started';
  w: number;
  h: number;
  fps: number;
}

export interface StatsEvent {
  ev: 'stats';
  /** Frames appended to the file. */
  frames: number;
  /** Pictures captured. */
  fresh: number;
  /** Seconds recorded, pauses left out. */
  t: number;
}

export interface DoneEvent {
  ev: 'done';
  frames: number;
  fresh: number;
  seconds: number;
  w: number;
  h: number;
}

export interface ErrorEvent {
  ev: 'error';
  code: RecordingErrorCode;
  msg: string;
}

/** A finished recording: its `done` event, and the `error` event of a capture that stopped by itself. */
export interface RecordingResult extends DoneEvent {
  error?: ErrorEvent;
}

export interface RecordingEvents {
  started: [StartedEvent];
  stats: [StatsEvent];
  error: [ErrorEvent];
  done: [DoneEvent];
}

function checkInteger(name: string, value: number | undefined): void {
  if (value !== undefined && !Number.isSafeInteger(value)) throw new TypeError(`${name} must be an integer`);
}

/** The command line of `record` for these options. */
export function recordArguments(o: RecordOptions): string[] {
  if (typeof o?.out !== 'string' || o.out === '') throw new TypeError('out must be a file path');
  const args = ['record', '--out', o.out];
  const numbers: [keyof RecordOptions, string][] = [
    ['fps', '--fps'],
    ['maxSide', '--max-side'],
    ['window', '--window'],
    ['display', '--display'],
    ['excludePid', '--exclude-pid'],
  ];
  for (const [key, flag] of numbers) {
    const value = o[key] as number | undefined;
    checkInteger(key, value);
    if (value !== undefined) args.push(flag, String(value));
  }
  if (o.cursor !== undefined) args.push('--cursor', o.cursor ? '1' : '0');
  if (o.rect !== undefined) {
    const { x, y, w, h } = o.rect;
    for (const [k, v] of Object.entries({ x, y, w, h })) checkInteger(`rect.${k}`, v);
    args.push('--rect', `${x},${y},${w},${h}`);
  }
  return args;
}

// The program behind one recording. It refers to its Recording only weakly, so that dropping the Recording lets the
// registry below end the program.
class Session {
  readonly done: Promise<RecordingResult>;
  private readonly lines = new LineSplitter();
  private readonly errors: ErrorEvent[] = [];
  private finished: DoneEvent | undefined;
  private protocolFault: string | undefined;

  constructor(
    readonly started: Started,
    private readonly recording: WeakRef<Recording>,
  ) {
    const out = started.child.stdout!;
    out.on('data', (chunk: Buffer) => this.take(() => this.lines.push(chunk)));
    out.on('end', () => this.take(() => this.lines.end()));
    this.done = this.settle();
    // A host that only listens to events still sees a failure through them; its promise must not count as unhandled.
    this.done.catch(() => {});
  }

  abandon(): void {
    endInput(this.started.child);
  }

  private take(read: () => string[]): void {
    let lines: string[];
    try {
      lines = read();
    } catch (e) {
      this.protocolFault ??= (e as Error).message;
      this.started.child.kill('SIGTERM');
      return;
    }
    for (const line of lines) this.handle(line);
  }

  private handle(line: string): void {
    let event: { ev?: unknown };
    try {
      event = JSON.parse(line);
    } catch {
      return;  // not an event line
    }
    const recording = this.recording.deref();
    switch (event?.ev) {
      case 'started':
        recording?.emit('started', event as StartedEvent);
        break;
      case 'stats':
        recording?.emit('stats', event as StatsEvent);
        break;
      case 'error':
        this.errors.push(event as ErrorEvent);
        // EventEmitter throws an 'error' nobody listens to; the promise carries it then.
        if (recording && recording.listenerCount('error') > 0) recording.emit('error', event as ErrorEvent);
        break;
      case 'done':
        this.finished = event as DoneEvent;
        recording?.emit('done', this.finished);
        break;
    }
  }

  private async settle(): Promise<RecordingResult> {
    const { status, signal, spawnError } = await this.started.closed;
    registry.unregister(this);
    if (this.finished) {
      const error = this.errors.at(-1);
      return error ? { ...this.finished, error } : { ...this.finished };
    }
    const first = this.errors[0];
    const msg = first
      ? this.errors.map((e) => e.msg).join('; ')
      : this.protocolFault
        ? new ProtocolError(this.protocolFault).message
        : `the recorder ${describeEnd(status, signal, spawnError)} without finishing the file`;
    throw new RecordingError(first?.code ?? 'failed', msg, status, signal, this.started.stderr.toString());
  }
}

const registry = new FinalizationRegistry<Session>((session) => session.abandon());

export interface Recording {
  on<K extends keyof RecordingEvents>(event: K, listener: (...args: RecordingEvents[K]) => void): this;
  once<K extends keyof RecordingEvents>(event: K, listener: (...args: RecordingEvents[K]) => void): this;
  off<K extends keyof RecordingEvents>(event: K, listener: (...args: RecordingEvents[K]) => void): this;
  emit<K extends keyof RecordingEvents>(event: K, ...args: RecordingEvents[K]): boolean;
}

/**
 * One running `dovrin-rec record`. Keep a reference to it for as long as the recording should go on: once it is
 * garbage-collected the program is told to stop, and finishes the file.
 */
export class Recording extends EventEmitter {
  /** Resolves with the `done` event once the program has exited with a finished file; rejects with a RecordingError. */
  readonly done: Promise<RecordingResult>;
  readonly #session: Session;

  /** @internal */
  constructor(started: Started) {
    super();
    this.#session = new Session(started, new WeakRef(this));
    this.done = this.#session.done;
    registry.register(this, this.#session, this.#session);
  }

  /** The recorder's process id. */
  get pid(): number | undefined {
    return this.#session.started.child.pid;
  }

  pause(): void {
    sendLine(this.#session.started.child, 'pause');
  }

  resume(): void {
    sendLine(this.#session.started.child, 'resume');
  }

  /** Stops the recording; resolves as `done` does. */
  stop(): Promise<RecordingResult> {
    sendLine(this.#session.started.child, 'stop');
    endInput(this.#session.started.child);
    return this.done;
  }
}

function readAccess(answer: Record<string, unknown>, what: string): Access {
  if (typeof answer.granted !== 'boolean') throw new CommandError(`${what}: answer without "granted"`, 0, null, '');
  return { granted: answer.granted };
}

/** The screen: `dovrin-rec`. */
export class Screen {
  constructor(private readonly options: ProgramOptions = {}) {}

  private get env(): NodeJS.ProcessEnv {
    return this.options.env ?? process.env;
  }

  private program(): string {
    return findProgram('dovrin-rec', this.options.recPath, this.env);
  }

  private async query(command: string): Promise<Record<string, unknown>> {
    return runJson(this.program(), [command], this.env);
  }

  /** Whether the screen may be recorded without asking the user. */
  async access(): Promise<Access> {
    return readAccess(await this.query('access'), 'access');
  }

  /** Asks the user where the desktop has a dialog for it (Wayland); resolves with the answer. */
  async request(): Promise<Access> {
    return readAccess(await this.query('request'), 'request');
  }

  /** The displays and windows there are to record. */
  async list(): Promise<Listing> {
    const answer = await this.query('list');
    const { granted } = readAccess(answer, 'list');
    if (!Array.isArray(answer.displays) || !Array.isArray(answer.windows))
      throw new CommandError('list: answer without "displays" or "windows"', 0, null, '');
    return { granted, displays: answer.displays as Display[], windows: answer.windows as Window[] };
  }

  /** Starts a recording. Throws a TypeError for options of the wrong type, a ProgramNotFoundError without a program. */
  record(options: RecordOptions): Recording {
    const args = recordArguments(options);
    return new Recording(start(this.program(), args, this.env, true));
  }
}
