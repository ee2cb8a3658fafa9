// SPDX-License-Identifier: GPL-2.0-or-later
// Plays one MP4 file in Chromium, served from localhost, and prints what the
// browser saw as one JSON line: metadata, duration, frames presented and
// decoded, the media time of the last frame played and of the file's last
// picture, and any media error.
// Usage: node play.mjs FILE.mp4 [chromium]
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [file, executablePath = '/usr/bin/chromium'] = process.argv.slice(2);
if (!file) {
  console.error('usage: node play.mjs FILE.mp4 [chromium]');
  process.exit(64);
}
const video = readFileSync(file);

const page = `<!doctype html><video id="v" muted playsinline></video>
<script>
window.result = new Promise((resolve) => {
  const v = document.getElementById('v');
  const seen = { presented: 0, lastMediaTime: -1 };
  let played = null;  // the playback's counts, before the seek below decodes again
  const report = (extra) => {
    const q = played || v.getVideoPlaybackQuality();
    resolve(Object.assign({ duration: v.duration, width: v.videoWidth, height: v.videoHeight,
      totalVideoFrames: q.totalVideoFrames, droppedVideoFrames: q.droppedVideoFrames }, seen, extra));
  };
  const onFrame = (now, meta) => {
    seen.presented++;
    seen.lastMediaTime = meta.mediaTime;
    v.requestVideoFrameCallback(onFrame);
  };
  v.requestVideoFrameCallback(onFrame);
  v.addEventListener('error', () => report({ error: v.error ? v.error.code + ' ' + v.error.message : 'unknown' }));
  // A busy machine drops late frames while playing, the last ones too; a seek
  // to just before the end shows the last picture whatever the load.
  const showLastPicture = () => {
    played = v.getVideoPlaybackQuality();
    seen.playedMediaTime = seen.lastMediaTime;
    v.requestVideoFrameCallback((now, meta) => {
      seen.lastMediaTime = meta.mediaTime;
      report({ ended: true });
    });
    setTimeout(() => report({ ended: true, error: 'the seek to the end showed no picture' }), 10000);
    v.currentTime = Math.max(0, v.duration - 0.001);
  };
  // Late callbacks of the playback come first.
  v.addEventListener('ended', () => setTimeout(showLastPicture, 500), { once: true });
  // A file of one or two pictures can end before play() settles: Chromium then
  // rejects it as interrupted by the end of playback, which is no fault of the file.
  const playFailed = (e) => { if (!(e.name === 'AbortError' && v.ended)) report({ error: String(e) }); };
  v.addEventListener('loadedmetadata', () => { seen.metadata = true; v.play().catch(playFailed); });
  v.src = '/video.mp4';
});
</script>`;

// Range requests as a web server answers them, so the browser reads the file as it would online.
const server = createServer((req, res) => {
  if (req.url !== '/video.mp4') {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page);
    return;
  }
  const range = /bytes=(\d+)-(\d*)/.exec(req.headers.range || '');
  if (!range) {
    res.writeHead(200, { 'content-type': 'video/mp4', 'content-length': video.length, 'accept-ranges': 'bytes' });
    res.end(video);
    return;
  }
  const start = Number(range[1]);
  const end = range[2] ? Math.min(Number(range[2]), video.length - 1) : video.length - 1;
  res.writeHead(206, {
    'content-type': 'video/mp4',
    'content-length': end - start + 1,
    'content-range': `bytes ${start}-${end}/${video.length}`,
    'accept-ranges': 'bytes',
  });
  res.end(video.subarray(start, end + 1));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const profile = mkdtempSync(join(tmpdir(), 'dovrin-chromium-'));
let browser;
try {
  // A fresh profile each run (Playwright passes it as --user-data-dir).
  browser = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  });
  const tab = await browser.newPage();
  await tab.goto(`http://127.0.0.1:${server.address().port}/`);
  const result = await tab.evaluate(() => window.result);
  console.log(JSON.stringify(result));
} finally {
  if (browser) await browser.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
