// SPDX-License-Identifier: MIT
// What the tests start: X servers, the moving pattern, a private PipeWire daemon and its virtual camera. Every process
// gets a mark in its environment, which its own children inherit, so that the after-all check finds any of them still
// running among other people's processes on the same machine.
import assert from 'node:assert/strict';
import { ChildProcess, execFile, spawn, SpawnOptions } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after } from 'node:test';

export const kMark = 'DOVRIN_NODE_TEST_MARK';
process.env[kMark] = randomUUID();

// Deadlines for a loaded machine and the sanitizer builds.
export const kStartMs = 30_000;
export const kEndMs = 60_000;

const repoBuild = path.resolve(__dirname, '..', '..', '..', '..', 'build');

/** The CMake build directory: DOVRIN_BUILD_DIR, else the repository's build/. */
export function buildDir(): string {
  const dir = process.env.DOVRIN_BUILD_DIR ?? repoBuild;
  assert.ok(fs.existsSync(dir), `no build directory at ${dir}: set DOVRIN_BUILD_DIR to the CMake build directory`);
  return dir;
}

export const programs = {
  rec: () => path.join(buildDir(), 'src/rec/dovrin-rec'),
  cam: () => path.join(buildDir(), 'src/cam/dovrin-cam'),
  virtualCamera: () => path.join(buildDir(), 'tests/support/virtual-camera'),
  movingPattern: () => path.join(buildDir(), 'tools/moving-pattern'),
};

export function onPath(program: string): boolean {
  return (process.env.PATH ?? '')
    .split(':')
    .some((dir) => dir !== '' && fs.existsSync(path.join(dir, program)));
}

/** Resolves when `check` holds, polling every `everyMs`; rejects naming `what` at the deadline. */
export async function waitFor(
  what: string,
  check: () => boolean | Promise<boolean>,
  deadlineMs = kStartMs,
  everyMs = 20,
): Promise<void> {
  const end = Date.now() + deadlineMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

/** Settles when the process has exited and been reaped, or at the deadline with false. */
export function exited(child: ChildProcess, deadlineMs = kEndMs): Promise<boolean> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), deadlineMs);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

/** SIGTERM, then SIGKILL when it is still there after a while; waits for its end. */
export async function terminate(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) return;
  child.kill('SIGTERM');
  if (await exited(child, 10_000)) return;
  child.kill('SIGKILL');
  await exited(child, 10_000);
}

export function isRunning(pid: number): boolean {
  try {
    // A zombie has no command line left; it is gone for our purposes once its parent reaps it.
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0] !== 'Z';
  } catch {
    return false;
  }
}

export function spawnMarked(file: string, args: string[], options: SpawnOptions = {}): ChildProcess {
  return spawn(file, args, { ...options, env: { ...process.env, ...options.env } });
}

/** Reads a line from a pipe of the child, within the deadline. */
function readLine(stream: NodeJS.ReadableStream, what: string, deadlineMs = kStartMs): Promise<string> {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => done(new Error(`timed out waiting for ${what}`)), deadlineMs);
    const onData = (b: Buffer) => {
      text += b.toString();
      if (text.includes('\n')) done(null);
    };
    const onEnd = () => done(new Error(`${what}: the pipe closed first`));
    const done = (e: Error | null) => {
      clearTimeout(timer);
      stream.off('data', onData);
      stream.off('end', onEnd);
      if (e) reject(e);
      else resolve(text.split('\n')[0]);
    };
    stream.on('data', onData);
    stream.on('end', onEnd);
  });
}

export interface XServer {
  display: string;
  process: ChildProcess;
  stop(): Promise<void>;
}

/** A virtual X display of 1280 × 720 with the moving pattern on it. */
export async function startXvfb(): Promise<XServer> {
  const args = ['-displayfd', '3', '-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-noreset'];
  const server = spawnMarked('Xvfb', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let pattern: ChildProcess | undefined;
  const stop = async () => {
    if (pattern) await terminate(pattern);
    await terminate(server);
  };
  try {
    const number = await readLine(server.stdio[3] as NodeJS.ReadableStream, 'the display number of Xvfb');
    const display = `:${number}`;
    pattern = spawnMarked(programs.movingPattern(), ['30'], { env: { DISPLAY: display }, stdio: 'ignore' });
    return { display, process: server, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

export interface PipeWire {
  env: NodeJS.ProcessEnv;
  stop(): Promise<void>;
  startCamera(args: string[]): Promise<ChildProcess>;
}

/** A private PipeWire daemon with WirePlumber on a session bus of its own, in a runtime directory of its own. */
export async function startPipeWire(): Promise<PipeWire> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrin-node-pw.'));
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = {
    XDG_RUNTIME_DIR: runtime,
    PIPEWIRE_REMOTE: 'pipewire-0',
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${dir}/bus`,
  };
  const children: ChildProcess[] = [];
  const stop = async () => {
    for (const child of children.reverse()) await terminate(child);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const isSocket = (file: string) => {
    try {
      return fs.statSync(file).isSocket();
    } catch {
      return false;
    }
  };
  try {
    children.push(spawnMarked('pipewire', [], { env, stdio: 'ignore' }));
    await waitFor('the PipeWire socket', () => isSocket(path.join(runtime, 'pipewire-0')));
    const busArgs = ['--session', '--nofork', `--address=${env.DBUS_SESSION_BUS_ADDRESS}`];
    children.push(spawnMarked('dbus-daemon', busArgs, { env, stdio: 'ignore' }));
    await waitFor('the session bus', () => isSocket(path.join(dir, 'bus')));
    // It links streams to cameras and needs the daemon's socket when it starts.
    children.push(spawnMarked('wireplumber', [], { env, stdio: 'ignore' }));
  } catch (e) {
    await stop();
    throw e;
  }
  const startCamera = async (args: string[]) => {
    const camera = spawnMarked(programs.virtualCamera(), args, { env, stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    children.push(camera);
    // It writes a line once its node is registered.
    await readLine(camera.stdio[3] as NodeJS.ReadableStream, 'the virtual camera');
    return camera;
  };
  return { env: { ...process.env, ...env }, stop, startCamera };
}

export interface Probe {
  codec: string;
  width: number;
  height: number;
  frames: number;
}

/** What ffprobe finds in the file's video stream, every frame decoded. */
export function probe(file: string): Promise<Probe> {
  const args = ['-v', 'error', '-count_frames', '-select_streams', 'v:0'];
  args.push('-show_entries', 'stream=codec_name,width,height,nb_read_frames', '-of', 'json', file);
  return new Promise((resolve, reject) => {
    execFile('ffprobe', args, (error, stdout, stderr) => {
      if (error) return reject(new Error(`ffprobe ${file}: ${stderr || error.message}`));
      const stream = JSON.parse(stdout).streams?.[0];
      if (!stream) return reject(new Error(`ffprobe ${file}: no video stream`));
      const { codec_name: codec, width, height } = stream;
      resolve({ codec, width, height, frames: Number(stream.nb_read_frames) });
    });
  });
}

export function tempDir(t: { after(fn: () => void): void }): string {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrin-node-test.'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Processes carrying this test file's mark, other than this one: "pid name". */
export function markedProcesses(): string[] {
  const mark = `${kMark}=${process.env[kMark]}`;
  const found: string[] = [];
  for (const entry of fs.readdirSync('/proc')) {
    const pid = Number(entry);
    if (!Number.isInteger(pid) || pid === process.pid) continue;
    try {
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      if (!environ.includes(mark) || !isRunning(pid)) continue;
      found.push(`${pid} ${fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()}`);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// Checks that the file's tests left nothing running. A process on its way out is waited for; one that stays is
// killed so that it does not outlive the run, and fails the check.
after(async () => {
  let left: string[] = [];
  try {
    await waitFor('the processes the tests started to end', () => (left = markedProcesses()).length === 0, 15_000, 100);
  } catch {
    for (const p of left) {
      try {
        process.kill(Number(p.split(' ')[0]), 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
  assert.deepEqual(left, [], 'processes the tests started are still running');
});
