// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { once } from 'node:events';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ErrorEvent, Recording, RecordingError, Screen, StatsEvent } from 'dovrin';

import { isRunning, kEndMs, onPath, probe, programs, startXvfb, tempDir, waitFor, XServer } from './support';

const kFps = 15;

function elapse(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves with the first `stats` event: by then the file holds pictures.
function firstStats(recording: Recording): Promise<StatsEvent> {
  return once(recording, 'stats').then(([stats]) => stats as StatsEvent);
}

// A node program run as a host would be; resolves with its status and output once it exits.
interface HostRun {
  status: number | null;
  stdout: string;
  stderr: string;
}

function runHost(args: string[], env: NodeJS.ProcessEnv): Promise<HostRun> {
  return new Promise((resolve) => {
    execFile(process.execPath, args, { env, timeout: kEndMs, killSignal: 'SIGKILL' }, (error, stdout, stderr) =>
      resolve({ status: error ? (typeof error.code === 'number' ? error.code : null) : 0, stdout, stderr }),
    );
  });
}

const distIndex = path.resolve(__dirname, '..', '..', 'dist', 'index.js');

describe('the screen of an X server', { skip: !onPath('Xvfb') && 'Xvfb is not installed' }, () => {
  let x: XServer;
  let screen: Screen;
  let env: NodeJS.ProcessEnv;
  before(async () => {
    x = await startXvfb();
    env = { ...process.env, DISPLAY: x.display, DOVRIN_CAPTURE: 'x11' };
    screen = new Screen({ recPath: programs.rec(), env });
  });
  after(async () => x?.stop());

  // Catches the answers not reaching the host as the objects the README describes.
  test('access and list answer', async () => {
    assert.deepEqual(await screen.access(), { granted: true });
    const listing = await screen.list();
    assert.equal(listing.granted, true);
    assert.equal(listing.displays.length, 1);
    assert.deepEqual([listing.displays[0].w, listing.displays[0].h], [1280, 720]);
    assert.ok(Array.isArray(listing.windows));
  });

  // Catches pause and resume not reaching the program (the pause then stays in the video), options not mapped to
  // its arguments, and stop() resolving before the file is finished.
  test('records with a pause, and stop() resolves with the finished file', async (t) => {
    const out = path.join(tempDir(t), 'paused.mp4');
    const recording = screen.record({ out, fps: kFps, maxSide: 640, cursor: false });
    const stats: StatsEvent[] = [];
    recording.on('stats', (s) => stats.push(s));
    t.after(() => recording.stop().catch(() => {}));
    const [started] = await once(recording, 'started');
    assert.deepEqual(started, { ev: 'started', w: 640, h: 360, fps: kFps });
    const t0 = Date.now();
    await elapse(2000);
    recording.pause();
    const paused = Date.now();
    await elapse(3000);
    recording.resume();
    const pausedFor = Date.now() - paused;
    await elapse(2000);
    const result = await recording.stop();
    const active = (Date.now() - t0 - pausedFor) / 1000;

    assert.equal(result.ev, 'done');
    assert.equal(result.error, undefined);
    assert.ok(Math.abs(result.seconds - active) < 1.5, `recorded ${result.seconds} s of ${active} s not paused`);
    assert.ok(Math.abs(result.frames - kFps * result.seconds) <= 3, `${result.frames} frames in ${result.seconds} s`);
    assert.ok(stats.length >= 1 && stats.every((s) => s.frames > 0), `stats: ${JSON.stringify(stats)}`);
    assert.equal(isRunning(recording.pid!), false, 'the recorder is gone when stop() resolves');
    assert.deepEqual(await probe(out), { codec: 'h264', width: 640, height: 360, frames: result.frames });
  });

  // Catches a failure that resolves, or rejects without the program's code and status.
  test('a folder as the output rejects with failed', async (t) => {
    const dir = tempDir(t);
    const recording = screen.record({ out: dir });
    const errors: ErrorEvent[] = [];
    recording.on('error', (e) => errors.push(e));
    await assert.rejects(recording.done, (e: unknown) => {
      assert.ok(e instanceof RecordingError, String(e));
      assert.equal(e.code, 'failed');
      assert.equal(e.status, 2);
      assert.match(e.msg, new RegExp(path.basename(dir)));
      return true;
    });
    assert.equal(errors.length, 1);
    assert.equal(fs.statSync(dir).isDirectory(), true);
  });

  // Catches options of the wrong type passing silently, as the program would take its defaults for them.
  test('options of the wrong type throw', () => {
    assert.throws(() => screen.record({ out: '' }), TypeError);
    assert.throws(() => screen.record({ out: 'x.mp4', fps: 7.5 }), TypeError);
    assert.throws(() => screen.record({ out: 'x.mp4', rect: { x: 0, y: 0, w: NaN, h: 10 } }), TypeError);
  });

  // Catches the recording object being kept alive by its own program's output, or dropped without ending the program:
  // either leaves a recorder running for ever.
  test('a recording that is garbage-collected is finished', async (t) => {
    const out = path.join(tempDir(t), 'collected.mp4');
    const script = `
      const { Screen } = require(${JSON.stringify(distIndex)});
      const screen = new Screen({ recPath: ${JSON.stringify(programs.rec())} });
      (async () => {
        let recording = screen.record({ out: ${JSON.stringify(out)}, fps: ${kFps}, maxSide: 640 });
        await new Promise((resolve) => recording.once('stats', resolve));
        const done = recording.done;
        console.log(JSON.stringify({ pid: recording.pid }));
        recording = null;
        const collect = setInterval(() => gc(), 100);
        const result = await done;
        clearInterval(collect);
        console.log(JSON.stringify(result));
      })();`;
    const host = await runHost(['--expose-gc', '-e', script], env);
    assert.equal(host.status, 0, host.stderr);
    const [first, last] = host.stdout.trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(last.ev, 'done');
    await waitFor('the recorder to end', () => !isRunning(first.pid));
    const file = await probe(out);
    assert.equal(file.frames, last.frames);
    assert.ok(file.frames >= 2 * kFps, `${file.frames} frames`);
  });

  // Catches a host's normal exit leaving the recorder running, or killing it before it finishes the file. In the
  // second case another process holds the recorder's input too, as a helper of the host that inherited it would: the
  // end of input then never comes, and only the host's exit hook stops the recorder.
  const exits: [string, boolean][] = [
    ['a host that exits leaves a finished file and no recorder', false],
    ['a host that exits while a helper holds the recorder input', true],
  ];
  for (const [name, shareInput] of exits) {
    test(name, async (t) => {
      const out = path.join(tempDir(t), 'orphaned.mp4');
      const script = `
        const fs = require('node:fs');
        const { spawn } = require('node:child_process');
        const { Screen } = require(${JSON.stringify(distIndex)});
        const recording = new Screen({ recPath: ${JSON.stringify(programs.rec())} })
          .record({ out: ${JSON.stringify(out)}, fps: ${kFps}, maxSide: 640 });
        recording.once('stats', () => {
          let helper;
          if (${shareInput}) {
            // Every socket of the host (its end of the recorder's input among them), as a helper started
            // without close-on-exec would inherit them.
            const sockets = fs.readdirSync('/proc/self/fd').map(Number).filter((f) => {
              try { return fs.readlinkSync('/proc/self/fd/' + f).startsWith('socket:'); } catch { return false; }
            });
            helper = spawn('sleep', ['600'], { stdio: ['ignore', 'ignore', 'ignore', ...sockets] }).pid;
          }
          console.log(JSON.stringify({ pid: recording.pid, helper }));
          process.exit(0);
        });`;
      const host = await runHost(['-e', script], env);
      assert.equal(host.status, 0, host.stderr);
      const { pid, helper } = JSON.parse(host.stdout);
      if (helper) t.after(() => process.kill(helper, 'SIGKILL'));
      await waitFor('the recorder to finish', () => !isRunning(pid), kEndMs);
      const file = await probe(out);
      assert.equal(file.codec, 'h264');
      assert.ok(file.frames >= 2 * kFps, `${file.frames} frames`);
    });
  }
});

describe('an X server that goes away', { skip: !onPath('Xvfb') && 'Xvfb is not installed' }, () => {
  // Catches a capture that stopped by itself being reported as a failure although the file is finished, or its error
  // line not reaching the host.
  test('surfaces error, then resolves with done', async (t) => {
    const x = await startXvfb();
    t.after(() => x.stop());
    const out = path.join(tempDir(t), 'cut.mp4');
    const env = { ...process.env, DISPLAY: x.display, DOVRIN_CAPTURE: 'x11' };
    const screen = new Screen({ recPath: programs.rec(), env });
    const recording = screen.record({ out, fps: kFps, maxSide: 640 });
    t.after(() => recording.stop().catch(() => {}));
    const order: string[] = [];
    recording.on('error', (e) => order.push(`error ${e.code}`));
    recording.on('done', () => order.push('done'));
    await firstStats(recording);
    x.process.kill('SIGKILL');
    const result = await recording.done;
    assert.deepEqual(order, ['error failed', 'done']);
    assert.equal(result.error?.code, 'failed');
    const file = await probe(out);
    assert.equal(file.frames, result.frames);
  });
});
