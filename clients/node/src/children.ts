// SPDX-License-Identifier: MIT
import { ChildProcess, spawn, StdioOptions } from 'node:child_process';

// Every program still running, so that none outlives its host's normal exit.
const live = new Set<ChildProcess>();
let exitHooked = false;

// Both ways of asking a program to stop, sent synchronously: 'exit' listeners cannot wait. The recorder finishes its
// file on either (a signal after the end of input is its first, not its second); the end of input would also come
// by itself once the process is gone, unless a grandchild of the host kept the pipe open.
function stopAllLive(): void {
  for (const child of live) {
    child.stdin?.destroy();
    child.kill('SIGTERM');
  }
}

function track(child: ChildProcess): void {
  if (!exitHooked) {
    process.on('exit', stopAllLive);
    exitHooked = true;
  }
  live.add(child);
  child.once('exit', () => live.delete(child));
  child.once('error', () => live.delete(child));
}

/** Standard error kept as text, its last `limit` characters only. */
export class TextTail {
  private text = '';
  constructor(private readonly limit = 64 * 1024) {}
  append(chunk: string): void {
    this.text += chunk;
    if (this.text.length > this.limit) this.text = this.text.slice(this.text.length - this.limit);
  }
  toString(): string {
    return this.text;
  }
}

/** How a program ended: its status, or the signal that ended it, or why it could not start. */
export interface Ended {
  status: number | null;
  signal: NodeJS.Signals | null;
  spawnError?: Error;
}

export interface Started {
  child: ChildProcess;
  stderr: TextTail;
  /** Settles once the program has exited and its output pipes are drained. */
  closed: Promise<Ended>;
}

/**
 * Starts a program with piped output. Its standard input is a pipe when `input` is true; it is never unref'd: its end
 * is how the program learns that its host has gone.
 */
export function start(file: string, args: string[], env: NodeJS.ProcessEnv, input: boolean): Started {
  const stdio: StdioOptions = [input ? 'pipe' : 'ignore', 'pipe', 'pipe'];
  const child = spawn(file, args, { env, stdio });
  track(child);
  const stderr = new TextTail();
  child.stderr!.setEncoding('utf8');
  child.stderr!.on('data', (s: string) => stderr.append(s));
  // Writes to a program that has gone fail with EPIPE; its exit tells the rest.
  child.stdin?.on('error', () => {});
  const closed = new Promise<Ended>((resolve) => {
    let spawnError: Error | undefined;
    child.once('error', (e) => {
      spawnError = e;
      // A program that never started emits no 'close' on some Node versions.
      if (child.pid === undefined) resolve({ status: null, signal: null, spawnError });
    });
    child.once('close', (status, signal) => resolve({ status, signal, spawnError }));
  });
  return { child, stderr, closed };
}

/** Sends a line to the program's standard input, unless that is already closed. */
export function sendLine(child: ChildProcess, line: string): void {
  const input = child.stdin;
  if (input && input.writable && !input.writableEnded) input.write(line + '\n');
}

/** Ends the program's standard input: the request to stop that both programs obey. */
export function endInput(child: ChildProcess): void {
  const input = child.stdin;
  if (input && !input.writableEnded) input.end();
}

/**
 * Ends the program's input and waits for it to close; a program still running after `graceMs` gets SIGTERM, and after
 * as long again SIGKILL.
 */
export async function stopAndWait(started: Started, graceMs: number): Promise<void> {
  const { child, closed } = started;
  endInput(child);
  const timers: NodeJS.Timeout[] = [
    setTimeout(() => child.kill('SIGTERM'), graceMs),
    setTimeout(() => child.kill('SIGKILL'), 2 * graceMs),
  ];
  try {
    await closed;
  } finally {
    for (const t of timers) clearTimeout(t);
  }
}
