// SPDX-License-Identifier: MIT

/** Neither the option, the environment variable nor PATH gave a usable program. */
export class ProgramNotFoundError extends Error {
  override name = 'ProgramNotFoundError';
  constructor(
    readonly program: string,
    /** Each place looked at, with why it was not used. */
    readonly tried: string[],
  ) {
    super(`${program} not found; tried: ${tried.join('; ')}`);
  }
}

/** A program that ended badly: how it ended and what it wrote on standard error. */
export class ProgramError extends Error {
  override name = 'ProgramError';
  constructor(
    message: string,
    /** The exit status, or null when a signal ended the program. */
    readonly status: number | null,
    readonly signal: NodeJS.Signals | null,
    /** What the program wrote on standard error. */
    readonly stderr: string,
  ) {
    super(message);
  }
}

/** A one-shot command (`access`, `request`, `list`) that failed or answered something unreadable. */
export class CommandError extends ProgramError {
  override name = 'CommandError';
}

export type RecordingErrorCode = 'denied' | 'failed' | 'nowindow' | 'nodisplay';

/** A recording that ended without a finished file. */
export class RecordingError extends ProgramError {
  override name = 'RecordingError';
  constructor(
    readonly code: RecordingErrorCode,
    /** The program's own description, as its `error` line gave it. */
    readonly msg: string,
    status: number | null,
    signal: NodeJS.Signals | null,
    stderr: string,
  ) {
    super(`recording ${code}: ${msg}`, status, signal, stderr);
  }
}

export type CameraErrorCode = 'denied' | 'disconnected' | 'nodevice' | 'failed';

/** A camera stream that ended with an `ERR ` record or a failure. */
export class CameraError extends ProgramError {
  override name = 'CameraError';
  constructor(
    readonly code: CameraErrorCode,
    /** For `failed`: the program's `camera: …` line, or what went wrong. */
    readonly detail: string,
    status: number | null,
    signal: NodeJS.Signals | null,
    stderr: string,
  ) {
    super(detail ? `camera ${code}: ${detail}` : `camera ${code}`, status, signal, stderr);
  }
}

/** The program's output broke the record format. */
export class ProtocolError extends Error {
  override name = 'ProtocolError';
}
