// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Camera, CameraError, CameraStream, Frame } from 'dovrin';

import { isRunning, kStartMs, onPath, PipeWire, programs, startPipeWire, waitFor } from './support';

// What `dovrin-cam stream selftest` draws in frame `index`: blue ramps across, green down, red is the index.
function selfTestPixelsMatch(frame: Frame): number {
  assert.deepEqual([frame.width, frame.height], [64, 48]);
  const index = frame.data[2];
  for (let y = 0; y < 48; ++y)
    for (let x = 0; x < 64; ++x) {
      const at = (y * 64 + x) * 4;
      const pixel = Array.from(frame.data.subarray(at, at + 4));
      if (pixel.join() !== [4 * x, 5 * y, index, 255].join())
        assert.fail(`pixel ${x},${y} is ${pixel}, frame ${index}`);
    }
  return index;
}

// The virtual camera's picture (its colour bars over the top three quarters, the frame counter in sixteen black or
// white blocks along the bottom): the counter it shows, once every pixel is checked.
function virtualCameraPixelsMatch(frame: Frame): number {
  const { width: w, height: h, data } = frame;
  const bars = [
    [255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0],
    [255, 0, 255], [255, 0, 0], [0, 0, 255], [0, 0, 0],
  ];
  let counter = 0;
  for (let bit = 0; bit < 16; ++bit) {
    const at = (Math.floor((h * 7) / 8) * w + Math.floor((w * (2 * bit + 1)) / 32)) * 4;
    counter = counter * 2 + (data[at] === 255 ? 1 : 0);
  }
  for (let y = 0; y < h; ++y)
    for (let x = 0; x < w; ++x) {
      const inBars = y < Math.floor((h * 3) / 4);
      const set = (counter >> (15 - Math.floor((x * 16) / w))) & 1;
      const [r, g, b] = inBars ? bars[Math.floor((x * 8) / w)] : set ? [255, 255, 255] : [0, 0, 0];
      const at = (y * w + x) * 4;
      if (data[at] !== b || data[at + 1] !== g || data[at + 2] !== r || data[at + 3] !== 255)
        assert.fail(`pixel ${x},${y} is ${Array.from(data.subarray(at, at + 4))}, not ${[b, g, r, 255]}`);
    }
  return counter;
}

async function collect(stream: CameraStream, take: (frame: Frame) => void): Promise<unknown> {
  try {
    for await (const frame of stream) take(frame);
  } catch (e) {
    return e;
  }
  return undefined;
}

describe('the self-test camera', () => {
  const camera = new Camera({ camPath: programs.cam() });

  // Catches frames misparsed or reordered, pixels at the wrong offset, and the ERR word not ending the stream as a
  // typed error.
  test('gives its frames, pixel-exact, then ends as disconnected', async () => {
    const stream = camera.stream('selftest');
    const indices: number[] = [];
    const end = await collect(stream, (frame) => indices.push(selfTestPixelsMatch(frame)));
    assert.ok(end instanceof CameraError, `ended with ${end}`);
    assert.equal(end.code, 'disconnected');
    assert.equal(end.status, 3);
    assert.equal(indices.at(-1), 19, 'the last frame reaches the consumer before the end');
    assert.ok(indices.every((v, i) => i === 0 || v > indices[i - 1]), `frames in order: ${indices}`);
    assert.equal(indices.length + stream.droppedFrames, 20, 'every frame is either taken or counted as dropped');
  });

  // Catches a slow consumer being handed a backlog of stale frames (an ever-growing queue) instead of the newest.
  test('a slow consumer gets the newest frame, the ones between are dropped', async () => {
    const stream = camera.stream('selftest');
    const first = await stream.next();
    assert.equal(first.done, false);
    const pid = stream.pid!;
    await waitFor('the self-test to finish', () => !isRunning(pid));
    const newest = await stream.next();
    assert.equal(newest.done, false);
    assert.equal(selfTestPixelsMatch(newest.value as Frame), 19);
    await assert.rejects(stream.next(), (e: unknown) => e instanceof CameraError && e.code === 'disconnected');
    selfTestPixelsMatch(first.value as Frame);
    assert.equal(stream.droppedFrames, 18, 'all but the two taken are dropped');
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
  });
});

describe('a PipeWire camera', { skip: !onPath('pipewire') && 'pipewire is not installed' }, () => {
  let pipewire: PipeWire;
  let camera: Camera;
  before(async () => {
    pipewire = await startPipeWire();
    camera = new Camera({ camPath: programs.cam(), env: pipewire.env });
  });
  after(async () => pipewire?.stop());

  // Catches the typed end of a stream with no camera at all.
  test('no camera ends the stream as nodevice', async () => {
    const alone = new Camera({ camPath: programs.cam(), env: { ...pipewire.env, DOVRIN_CAMERA: 'pipewire' } });
    const end = await collect(alone.stream(), () => assert.fail('a frame without a camera'));
    assert.ok(end instanceof CameraError && end.code === 'nodevice', `ended with ${end}`);
  });

  // Catches a listing or a stream that does not reach what the daemon really offers, and pixels changed on the way.
  test('is listed, and streams its pixels exactly', async () => {
    await pipewire.startCamera(['--name', 'node-test-camera', '--desc', 'Node Test Camera', '--offer', 'BGRx:640x480']);
    let listed: { id: string; name: string } | undefined;
    await waitFor('the camera in the listing', async () => {
      listed = (await camera.list()).devices.find((d) => d.id === 'node-test-camera');
      return listed !== undefined;
    }, kStartMs, 200);
    assert.equal(listed!.name, 'Node Test Camera');

    const stream = camera.stream('node-test-camera');
    const counters: number[] = [];
    for await (const frame of stream) {
      assert.deepEqual([frame.width, frame.height], [640, 480]);
      counters.push(virtualCameraPixelsMatch(frame));
      if (counters.length === 5) break;
    }
    assert.ok(counters.every((v, i) => i === 0 || v > counters[i - 1]), `counters in order: ${counters}`);
    // Catches a consumer's break leaving the program running.
    assert.equal(isRunning(stream.pid!), false, 'the camera program is gone once the loop is left');
  });

  // Catches an early break that neither ends the program nor waits for it, with frames still coming.
  test('a consumer that breaks at once leaves no program behind', async () => {
    const stream = camera.stream();
    for await (const frame of stream) {
      assert.ok(frame.width > 0);
      break;
    }
    assert.equal(isRunning(stream.pid!), false);
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
  });
});
