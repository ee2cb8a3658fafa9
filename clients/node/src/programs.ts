// SPDX-License-Identifier: MIT
import * as fs from 'node:fs';
import * as path from 'node:path';

import { ProgramNotFoundError } from './errors';

export interface ProgramOptions {
  /** Path of `dovrin-rec`; else `DOVRIN_REC`, else PATH. */
  recPath?: string;
  /** Path of `dovrin-cam`; else `DOVRIN_CAM`, else PATH. */
  camPath?: string;
  /** Environment of the programs, and where `DOVRIN_REC`, `DOVRIN_CAM` and PATH are read; default `process.env`. */
  env?: NodeJS.ProcessEnv;
}

export type ProgramName = 'dovrin-rec' | 'dovrin-cam';

const kVariable: Record<ProgramName, string> = { 'dovrin-rec': 'DOVRIN_REC', 'dovrin-cam': 'DOVRIN_CAM' };

// Why `file` cannot be run, or null when it can.
function unusable(file: string): string | null {
  try {
    if (!fs.statSync(file).isFile()) return 'not a file';
    fs.accessSync(file, fs.constants.X_OK);
    return null;
  } catch (e) {
    return (e as NodeJS.ErrnoException).code ?? String(e);
  }
}

/**
 * The program's path. A path given as an option or in the environment variable is used as it is, never passed over
 * for another one: running a different build than the one named would hide the mistake.
 */
export function findProgram(program: ProgramName, given: string | undefined, env: NodeJS.ProcessEnv): string {
  const variable = kVariable[program];
  const fromVariable = env[variable] ? { what: variable, file: env[variable]! } : null;
  const named = given ? { what: 'option', file: given } : fromVariable;
  if (named) {
    const why = unusable(named.file);
    if (why === null) return path.resolve(named.file);
    throw new ProgramNotFoundError(program, [`${named.what} ${named.file} (${why})`]);
  }
  const tried = [`no option`, `${variable} not set`];
  const dirs = (env.PATH ?? '').split(path.delimiter).filter((d) => d !== '');
  for (const dir of dirs) {
    const file = path.resolve(dir, program);
    if (unusable(file) === null) return file;
  }
  tried.push(dirs.length ? `PATH (${dirs.join(path.delimiter)})` : 'PATH is empty');
  throw new ProgramNotFoundError(program, tried);
}
