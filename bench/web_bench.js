// Benchmark of the self-patching web page in headless Chromium against the native stub.
//
// WB1: a 64 MiB input and a BPS patch of 2,000 insertions, deletions and repeats (made here from a
// fixed pseudo-random sequence, as B3 is), run by the stub and by the page (download path) on the
// same files alternately; the page's time runs from the click to its download being written. Every
// such output is compared with the target. The page also runs on the streaming path, into a save
// picker's file that drops the bytes, which times the page without the browser's download.
// WB2: a 1 GiB input and a BPS patch of 20,000 scattered changes, run once on the streaming path
// (a save picker whose file takes the bytes and drops them); the peak resident memory the page's
// renderer process reaches during the run, above what it held before, against the payload + 64 MiB.
//
// Usage: node web_bench.js BIN_DIR NODE_MODULES_DIR WORK_DIR [REPEATS] [WB1|WB2...]
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const [bin, modules, work, repeatsText, ...chosen] = process.argv.slice(2);
const runs = (name) => chosen.length === 0 || chosen.includes(name);
const repeats = Number(repeatsText || 5);
const puppeteer = require(path.join(modules, 'puppeteer-core'));
const chromium = '/usr/lib/chromium/chromium';
const MiB = 1024 * 1024;

// xorshift32: the same bytes on every run.
function filler(salt) {
  let x = salt >>> 0 || 1;
  return (bytes) => {
    for (let i = 0; i + 4 <= bytes.length; i += 4) {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      bytes.writeUInt32LE(x, i);
    }
    return bytes;
  };
}

// A BPS writer that takes the actions one by one; the target is never held whole.
function bpsWriter() {
  const parts = [];
  const number = (n) => {
    const out = [];
    for (;;) {
      const low = n % 128;
      n = Math.floor(n / 128);
      if (n === 0) { out.push(0x80 | low); break; }
      out.push(low);
      n -= 1;
    }
    parts.push(Buffer.from(out));
  };
  return {
    number,
    action: (kind, length) => number((length - 1) * 4 + kind),
    bytes: (data) => parts.push(Buffer.from(data)),
    finish: (sourceSize, targetSize, sourceCrc, targetCrc) => {
      const keep = parts.splice(0);
      number(sourceSize), number(targetSize), number(0);
      const body = Buffer.concat([Buffer.from('BPS1'), ...parts.splice(0), ...keep]);
      const footer = Buffer.alloc(8);
      footer.writeUInt32LE(sourceCrc, 0);
      footer.writeUInt32LE(targetCrc, 4);
      const whole = Buffer.concat([body, footer]);
      const own = Buffer.alloc(4);
      own.writeUInt32LE(zlib.crc32(whole), 0);
      return Buffer.concat([whole, own]);
    },
  };
}

// Writes a source of size bytes and a patch of count edits over it: each edit copies a stretch of
// the source as it is (SourceRead), then inserts 1-64 new bytes, deletes 1-64 source bytes
// (a SourceCopy past them), or repeats 1-64 bytes just written (TargetCopy). Returns the target's
// CRC-32 and size, and the patch's size.
function makeWorkload(dir, size, count, salt) {
  const fill = filler(salt);
  const source = fs.openSync(path.join(dir, 'source.bin'), 'w');
  let sourceCrc = 0;
  for (let done = 0; done < size; done += 4 * MiB) {
    const chunk = fill(Buffer.alloc(Math.min(4 * MiB, size - done)));
    fs.writeSync(source, chunk);
    sourceCrc = zlib.crc32(chunk, sourceCrc);
  }
  fs.closeSync(source);
  const input = fs.openSync(path.join(dir, 'source.bin'), 'r');
  const readSource = (at, length) => {
    const b = Buffer.alloc(length);
    fs.readSync(input, b, 0, length, at);
    return b;
  };
  const random = filler(salt * 7 + 1);
  const draw = (bound) => random(Buffer.alloc(4)).readUInt32LE(0) % bound;
  const writer = bpsWriter();
  let targetCrc = 0;
  let targetSize = 0;
  let sourceAt = 0;  // the source's next byte to carry over
  let sourceRelative = 0;
  let targetRelative = 0;
  const recent = [];  // the last bytes written, for repeats
  const emit = (bytes) => {
    targetCrc = zlib.crc32(bytes, targetCrc);
    targetSize += bytes.length;
    const tail = bytes.subarray(Math.max(0, bytes.length - 64));
    recent.push(...tail);
    if (recent.length > 128) recent.splice(0, recent.length - 128);
  };
  const stretch = Math.floor(size / (count + 1));
  const carry = (length) => {
    // A SourceRead only where the source's position is the target's; else a SourceCopy.
    if (sourceAt === targetSize) {
      writer.action(0, length);
    } else {
      writer.action(2, length);
      const move = sourceAt - sourceRelative;
      writer.number(Math.abs(move) * 2 + (move < 0 ? 1 : 0));
      sourceRelative = sourceAt + length;
    }
    for (let done = 0; done < length; done += 4 * MiB)
      emit(readSource(sourceAt + done, Math.min(4 * MiB, length - done)));
    sourceAt += length;
  };
  for (let edit = 0; edit < count; ++edit) {
    carry(stretch - 64);
    const kind = draw(3);
    const length = 1 + draw(64);
    if (kind === 0) {
      const inserted = random(Buffer.alloc(64)).subarray(0, length);
      writer.action(1, length);
      writer.bytes(inserted);
      emit(inserted);
    } else if (kind === 1) {
      sourceAt += length;
    } else {
      const from = targetSize - length;
      writer.action(3, length);
      const move = from - targetRelative;
      writer.number(Math.abs(move) * 2 + (move < 0 ? 1 : 0));
      targetRelative = from + length;
      const repeated = Buffer.from(recent.slice(recent.length - length));
      emit(repeated);
    }
  }
  if (sourceAt < size) carry(size - sourceAt);
  fs.closeSync(input);
  const patch = writer.finish(size, targetSize, sourceCrc >>> 0, targetCrc >>> 0);
  fs.writeFileSync(path.join(dir, 'game.bps'), patch);
  return { targetCrc: targetCrc >>> 0, targetSize, patchSize: patch.length };
}

function fileCrc(file) {
  const fd = fs.openSync(file, 'r');
  const chunk = Buffer.alloc(4 * MiB);
  let crc = 0;
  let got;
  while ((got = fs.readSync(fd, chunk, 0, chunk.length, null)) > 0) crc = zlib.crc32(chunk.subarray(0, got), crc);
  fs.closeSync(fd);
  return crc >>> 0;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The resident memory of a process now and at its peak, in bytes.
function memoryOf(pid) {
  const status = fs.readFileSync('/proc/' + pid + '/status', 'utf8');
  const field = (name) => Number(status.match(new RegExp(name + ':\\s+(\\d+) kB'))[1]) * 1024;
  return { now: field('VmRSS'), peak: field('VmHWM') };
}

// The browser's renderer processes.
function renderers() {
  return fs.readdirSync('/proc').filter((p) => {
    try {
      return /^\d+$/.test(p) && fs.readFileSync('/proc/' + p + '/cmdline', 'utf8').includes('--type=renderer');
    } catch (e) {
      return false;
    }
  });
}

async function openPage(browser, file, { picker }) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument((withPicker) => {
    if (!withPicker) { window.showSaveFilePicker = undefined; return; }
    window.__written = 0;
    window.showSaveFilePicker = async () => ({
      createWritable: async () => ({
        write: async ({ data }) => { window.__written += data.length; },
        close: async () => {},
        abort: async () => {},
      }),
    });
  }, picker);
  await page.goto('file://' + file);
  await page.waitForFunction(() => document.body.dataset.state === 'ready', { timeout: 0 });
  return page;
}

async function pageRun(browser, pageFile, input, downloads, { picker }) {
  for (const name of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, name));
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  const completed = new Promise((resolve) =>
    cdp.on('Browser.downloadProgress', (e) => e.state !== 'inProgress' && resolve(e.state)));
  const page = await openPage(browser, pageFile, { picker });
  await (await page.$('#file')).uploadFile(input);
  await page.waitForFunction(() => document.body.dataset.state === 'chosen', { timeout: 0 });
  const before = {};
  for (const pid of renderers()) before[pid] = memoryOf(pid);
  const start = process.hrtime.bigint();
  await page.click('#start');
  await page.waitForFunction(() => ['done', 'failed'].includes(document.body.dataset.state), { timeout: 0, polling: 50 });
  const state = await page.evaluate(() => document.body.dataset.state);
  if (state !== 'done') throw new Error('the page failed: ' + await page.evaluate(() => document.getElementById('transcript').textContent));
  if (!picker) await completed;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  let growth = 0;
  for (const pid of renderers()) {
    if (!before[pid]) continue;
    growth = Math.max(growth, memoryOf(pid).peak - before[pid].now);
  }
  await cdp.detach();
  await page.close();
  return { seconds, growth };
}

function stubRun(stub, input, dir) {
  const start = process.hrtime.bigint();
  const run = spawnSync(stub, [input], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (!/\n\r?OK\r?\n/.test(run.stdout.toString())) throw new Error('the stub failed: ' + run.stdout);
  return seconds;
}

async function main() {
  fs.mkdirSync(work, { recursive: true });
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  try {
    // WB1: time.
    if (runs('WB1')) {
      const dir = fs.mkdtempSync(path.join(work, 'wb1-'));
      const load = makeWorkload(dir, 64 * MiB, 2000, 0x5eed);
      spawnSync(path.join(bin, 'tarnfix'), ['make', '-o', path.join(dir, 'hack'), path.join(dir, 'game.bps')]);
      spawnSync(path.join(bin, 'tarnfix'), ['make', '--for', 'web', '-o', path.join(dir, 'hack.html'), path.join(dir, 'game.bps')]);
      const input = path.join(dir, 'game.rom');
      fs.renameSync(path.join(dir, 'source.bin'), input);
      const downloads = fs.mkdtempSync(path.join(work, 'downloads-'));
      const stubTimes = [];
      const pageTimes = [];
      const streamTimes = [];
      for (let i = 0; i < repeats; ++i) {
        fs.rmSync(path.join(dir, 'hack.rom'), { force: true });
        stubTimes.push(stubRun(path.join(dir, 'hack'), input, dir));
        if (fileCrc(path.join(dir, 'hack.rom')) !== load.targetCrc) throw new Error('the stub made another target');
        pageTimes.push((await pageRun(browser, path.join(dir, 'hack.html'), input, downloads, { picker: false })).seconds);
        if (fileCrc(path.join(downloads, 'hack.rom')) !== load.targetCrc) throw new Error('the page made another target');
        streamTimes.push((await pageRun(browser, path.join(dir, 'hack.html'), input, downloads, { picker: true })).seconds);
      }
      const stub = median(stubTimes);
      const page = median(pageTimes);
      const stream = median(streamTimes);
      console.log('WB1: BPS, 64 MiB, 2,000 insertions, deletions and repeats (patch ' + load.patchSize +
                  ' bytes), medians of ' + repeats + ': stub ' + (stub * 1000).toFixed(1) + ' ms, page ' +
                  (page * 1000).toFixed(1) + ' ms on the download path (ratio ' + (page / stub).toFixed(2) + '), ' +
                  (stream * 1000).toFixed(1) + ' ms on the streaming path into a file that drops the bytes (ratio ' +
                  (stream / stub).toFixed(2) + '); goal 3');
      fs.rmSync(dir, { recursive: true, force: true });
    }
    // WB2: memory.
    if (runs('WB2')) {
      const dir = fs.mkdtempSync(path.join(work, 'wb2-'));
      const load = makeWorkload(dir, 1024 * MiB, 20000, 0xface);
      spawnSync(path.join(bin, 'tarnfix'), ['make', '--for', 'web', '-o', path.join(dir, 'hack.html'), path.join(dir, 'game.bps')]);
      const input = path.join(dir, 'game.rom');
      fs.renameSync(path.join(dir, 'source.bin'), input);
      const run = await pageRun(browser, path.join(dir, 'hack.html'), input, fs.mkdtempSync(path.join(work, 'downloads-')), { picker: true });
      const limit = load.patchSize + 64 * MiB;
      console.log('WB2: BPS, 1 GiB, 20,000 scattered edits (patch ' + load.patchSize + ' bytes), streaming path: ' +
                  (run.seconds * 1000).toFixed(0) + ' ms, renderer peak above its start ' +
                  (run.growth / MiB).toFixed(1) + ' MiB, limit (patch + 64 MiB) ' + (limit / MiB).toFixed(1) + ' MiB');
      fs.rmSync(dir, { recursive: true, force: true });
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
