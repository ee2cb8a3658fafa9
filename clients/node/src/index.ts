// SPDX-License-Identifier: MIT
import { Camera } from './camera';
import { Screen } from './screen';

export { Camera, CameraStream, kStopGraceMs } from './camera';
export type { CameraDevice, CameraListing } from './camera';
export {
  CameraError,
  CommandError,
  ProgramError,
  ProgramNotFoundError,
  ProtocolError,
  RecordingError,
} from './errors';
export type { CameraErrorCode, RecordingErrorCode } from './errors';
export { findProgram } from './programs';
export type { ProgramName, ProgramOptions } from './programs';
export { decodeFrame, kMaxPayload, RecordParser } from './records';
export type { Frame, RawRecord } from './records';
export { Recording, recordArguments, Screen } from './screen';
export type {
  Access,
  Display,
  DoneEvent,
  ErrorEvent,
  Listing,
  RecordingEvents,
  RecordingResult,
  RecordOptions,
  StartedEvent,
  StatsEvent,
  Window,
} from './screen';

/** The screen, with the programs found through `DOVRIN_REC` or PATH. */
export const screen = new Screen();
/** The cameras, with the programs found through `DOVRIN_CAM` or PATH. */
export const camera = new Camera();
