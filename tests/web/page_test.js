// End-to-end tests of the self-patching web page: pages made by the real builder, opened from disk
// in headless Chromium (driven by puppeteer-core), given real files through their file input. Each
// run's transcript and saved output must be the native stub's on the same files, byte for byte.
// Usage: node page_test.js BIN_DIR NODE_MODULES_DIR SCREENSHOT.png
// Exits 77 (skipped) with the reason printed where Chromium or puppeteer-core is missing.
'use strict';
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');

const [bin, modules, screenshot] = process.argv.slice(2);
const WAIT = Number(process.env.TARNFIX_WEB_WAIT_MS || 0);
const skip = (why) => {
  console.log('SKIPPED: ' + why);
  process.exit(77);
};
const chromium = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => fs.existsSync(p));
if (!chromium) skip('Chromium is not installed (apt-get install chromium; scripts/test does)');
let puppeteer;
try {
  puppeteer = require(path.join(modules, 'puppeteer-core'));
} catch (e) {
  skip('puppeteer-core is not in ' + modules + ' (scripts/test installs it there with npm)');
}
const tarnfix = path.join(bin, 'tarnfix');
const template = path.join(bin, 'tarnfix-page.html');
if (!fs.existsSync(template)) skip('no web page template in ' + bin + ' (emscripten missing)');
const samples = path.join(__dirname, '..', '..', 'samples');

let failures = 0;
function check(ok, what, detail) {
  console.log((ok ? 'ok     ' : 'FAILED ') + what);
  if (!ok) {
    failures++;
    if (detail !== undefined) console.log('       ' + String(detail).split('\n').join('\n       '));
  }
}

// ---- Fixtures ------------------------------------------------------------------------------------
function pseudoRandom(salt, size) {
  const bytes = Buffer.alloc(size);
  let x = salt >>> 0;
  for (let i = 0; i < size; ++i) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

// A BPS patch from a list of actions, and the target they make.
function bpsPatch(source, actions) {
  const out = [];
  const number = (n) => {
    for (;;) {
      const low = n % 128;
      n = Math.floor(n / 128);
      if (n === 0) return out.push(0x80 | low);
      out.push(low);
      n -= 1;
    }
  };
  const target = [];
  let sourceAt = 0;
  let targetAt = 0;
  const moved = (from, at) => number(Math.abs(from - at) * 2 + (from < at ? 1 : 0));
  for (const action of actions) {
    const start = target.length;
    if (action.kind === 'sourceRead') {
      number((action.length - 1) * 4 + 0);
      for (let i = 0; i < action.length; ++i) target.push(source[start + i]);
    } else if (action.kind === 'targetRead') {
      number((action.bytes.length - 1) * 4 + 1);
      for (const b of action.bytes) out.push(b), target.push(b);
    } else if (action.kind === 'sourceCopy') {
      number((action.length - 1) * 4 + 2);
      moved(action.from, sourceAt);
      for (let i = 0; i < action.length; ++i) target.push(source[action.from + i]);
      sourceAt = action.from + action.length;
    } else {
      number((action.length - 1) * 4 + 3);
      moved(action.from, targetAt);
      for (let i = 0; i < action.length; ++i) target.push(target[action.from + i]);
      targetAt = action.from + action.length;
    }
  }
  const head = [...Buffer.from('BPS1')];
  const header = [];
  const saved = out.splice(0);
  number(source.length), number(target.length), number(0);
  header.push(...out.splice(0));
  const targetBytes = Buffer.from(target);
  const body = Buffer.from([...head, ...header, ...saved]);
  const footer = Buffer.alloc(8);
  footer.writeUInt32LE(zlib.crc32(source), 0);
  footer.writeUInt32LE(zlib.crc32(targetBytes), 4);
  const withoutOwn = Buffer.concat([body, footer]);
  const own = Buffer.alloc(4);
  own.writeUInt32LE(zlib.crc32(withoutOwn), 0);
  return { patch: Buffer.concat([withoutOwn, own]), target: targetBytes };
}

// An IPS patch of data records {offset, bytes}.
function ipsPatch(records) {
  const parts = [Buffer.from('PATCH')];
  for (const { offset, bytes } of records) {
    const head = Buffer.alloc(5);
    head.writeUIntBE(offset, 0, 3);
    head.writeUInt16BE(bytes.length, 3);
    parts.push(head, bytes);
  }
  parts.push(Buffer.from('EOF'));
  return Buffer.concat(parts);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnfix-web-'));
const at = (name) => path.join(work, name);
const write = (name, bytes) => (fs.writeFileSync(at(name), bytes), at(name));

// The BPS fixture's target is longer than the engine's 256 KiB buffer, and a TargetCopy near its
// end reads from its start, so the run reads back output it has already handed to the page.
const source = pseudoRandom(7, 600000);
const bps = bpsPatch(source, [
  { kind: 'sourceRead', length: 100000 },
  { kind: 'targetRead', bytes: pseudoRandom(8, 5000) },
  { kind: 'sourceCopy', from: 350000, length: 200000 },
  { kind: 'targetCopy', from: 1000, length: 50000 },
  { kind: 'targetCopy', from: 354997, length: 3000 },
  { kind: 'sourceRead', length: 200000 },
  { kind: 'sourceCopy', from: 10, length: 40000 },
]);
write('game.bps', bps.patch);
write('source.bin', source);
const otherSource = Buffer.from(source);
otherSource[123456] ^= 1;
write('other-source.bin', otherSource);

// A source of 20 MiB, read in slices: reads that cross the places the page cuts its reads at
// (whole MiB), copies from far back and far ahead, and the file's last bytes. The last action reads
// back 12 MiB of the output, for which the page reads in smaller slices than for the others.
const MiB = 1024 * 1024;
const largeSource = pseudoRandom(13, 20 * MiB + 12345);
const largeBps = bpsPatch(largeSource, [
  { kind: 'sourceRead', length: 8 * MiB + 100 },
  { kind: 'sourceCopy', from: 16 * MiB - 3000, length: 7000 },
  { kind: 'sourceCopy', from: 2 * MiB - 1, length: 70000 },
  { kind: 'targetRead', bytes: pseudoRandom(14, 300) },
  { kind: 'sourceCopy', from: 12 * MiB, length: 4 * MiB + 4096 },
  { kind: 'sourceCopy', from: 20 * MiB, length: 12345 },
  { kind: 'targetCopy', from: 100, length: 5000 },
]);
write('large.bps', largeBps.patch);
write('large.bin', largeSource);

// A BPS source whose size is a multiple of 1024, given with a copier header in front, which the
// output keeps: the run reads the header, then copies from far ahead and from the start again, so
// the check, which takes the bytes the run reads, gets those it skipped on the way.
const roundSource = pseudoRandom(15, 1024 * 1024);
const roundBps = bpsPatch(roundSource, [
  { kind: 'sourceCopy', from: 700000, length: 100000 },
  { kind: 'sourceCopy', from: 5, length: 300000 },
  { kind: 'targetRead', bytes: pseudoRandom(16, 100) },
  { kind: 'sourceRead', length: 200000 },
]);
write('round.bps', roundBps.patch);
write('headered-round.bin', Buffer.concat([pseudoRandom(17, 512), roundSource]));

// A base of 2048 bytes may come with a 512-byte copier header in front.
const base = pseudoRandom(9, 2048);
write('base.sfc', base);
write('headered.sfc', Buffer.concat([pseudoRandom(10, 512), base]));
write('base.ips', ipsPatch([{ offset: 16, bytes: Buffer.from('tarnfix') }, { offset: 2040, bytes: pseudoRandom(11, 20) }]));
fs.copyFileSync(path.join(samples, 'sample.ips'), at('sample.ips'));
fs.copyFileSync(path.join(samples, 'sample.gb'), at('sample.gb'));
write('other.gb', pseudoRandom(12, fs.statSync(at('sample.gb')).size));

function make(name, options, patch, forWeb) {
  const output = at(name);
  execFileSync(tarnfix, ['make', ...options, ...(forWeb ? ['--for', 'web'] : []), '-o', output, at(patch)], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  return output;
}

// The native stub's run on a copy of input in a folder of its own: its transcript up to the
// closing line, and its output, if any.
function stubRun(stub, input, inputName, stem = 'hack') {
  const dir = fs.mkdtempSync(path.join(work, 'stub-'));
  fs.copyFileSync(stub, path.join(dir, 'hack'));
  fs.chmodSync(path.join(dir, 'hack'), 0o755);
  fs.copyFileSync(input, path.join(dir, inputName));
  const run = spawnSync('./hack', [inputName], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  // The page names its output as a stub started by its bare name does: no folder in front.
  const transcript = run.stdout.toString('utf8').replace(/\r/g, '').replace(/\nPress any key to exit\.\.\.\n$/, '')
    .replace(/^Output : \.\//m, 'Output : ');
  const outputName = stem + path.extname(inputName);
  const output = fs.existsSync(path.join(dir, outputName)) ? fs.readFileSync(path.join(dir, outputName)) : null;
  return { transcript, output };
}

// ---- The browser -------------------------------------------------------------------------------
async function openPage(browser, page_path, { picker }) {
  const page = await browser.newPage();
  await page.setViewport({ width: 820, height: 720 });
  const url = 'file://' + page_path;
  const requests = [];
  page.on('request', (request) => {
    if (request.url() !== url) requests.push(request.url());
  });
  // Anything the page's policy had to stop, and any error, counts against the page.
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error' || /Content Security Policy/.test(message.text()))
      problems.push(message.text().slice(0, 200));
  });
  page.on('pageerror', (error) => problems.push(error.message));
  // Chromium's save picker cannot be answered headless: a stand-in keeps what is written to it;
  // without one the page takes the download path, as in browsers without a picker.
  await page.evaluateOnNewDocument((withPicker) => {
    if (!withPicker) {
      window.showSaveFilePicker = undefined;
      return;
    }
    window.__saved = { name: null, bytes: [], closed: false, aborted: false, removed: false };
    window.showSaveFilePicker = async (options) => {
      window.__saved.name = options.suggestedName;
      return {
        // As Chromium's picker leaves it: the chosen file, empty until the stream is closed.
        getFile: async () => new File([], options.suggestedName),
        remove: async () => { window.__saved.removed = true; },
        createWritable: async () => ({
          write: async ({ position, data }) => {
            for (let i = 0; i < data.length; ++i) window.__saved.bytes[position + i] = data[i];
          },
          close: async () => { window.__saved.closed = true; },
          abort: async () => { window.__saved.aborted = true; },
        }),
      };
    };
  }, picker);
  await page.goto(url);
  await page.waitForFunction(() => document.body.dataset.state !== 'loading', { timeout: WAIT });
  return { page, requests, problems };
}

async function runPage(browser, page_path, input, { picker }) {
  const downloads = fs.mkdtempSync(path.join(work, 'downloads-'));
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  const completed = new Promise((resolve) =>
    cdp.on('Browser.downloadProgress', (event) => event.state !== 'inProgress' && resolve(event.state)));
  const { page, requests, problems } = await openPage(browser, page_path, { picker });
  const file = await page.$('#file');
  await file.uploadFile(input);
  await page.waitForFunction(() => document.body.dataset.state === 'chosen', { timeout: WAIT });
  await page.click('#start');
  await page.waitForFunction(() => ['done', 'failed'].includes(document.body.dataset.state), { timeout: WAIT });
  const result = await page.evaluate(() => ({
    state: document.body.dataset.state,
    transcript: document.getElementById('transcript').textContent,
    status: document.getElementById('status').textContent,
    saved: window.__saved ? { ...window.__saved, bytes: Array.from(window.__saved.bytes, (b) => b || 0) } : null,
  }));
  result.requests = requests;
  result.problems = problems;
  result.page = page;
  result.output = null;
  if (picker) {
    if (result.saved.closed) result.output = Buffer.from(result.saved.bytes);
  } else if (result.state === 'done') {
    await completed;
    const names = fs.readdirSync(downloads);
    result.downloaded = names;
    if (names.length === 1) result.output = fs.readFileSync(path.join(downloads, names[0]));
  }
  await cdp.detach();
  return result;
}

// Firefox has no save picker: its download, with the folder set through its preferences, lands
// first as a part file and then under its name.
async function runFirefox(firefox, page_path, input, downloads) {
  for (const name of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, name));
  const page = await firefox.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto('file://' + page_path);
  await page.waitForFunction(() => document.body.dataset.state === 'ready', { timeout: WAIT });
  await (await page.$('#file')).uploadFile(input);
  await page.waitForFunction(() => document.body.dataset.state === 'chosen', { timeout: WAIT });
  await page.click('#start');
  await page.waitForFunction(() => ['done', 'failed'].includes(document.body.dataset.state), { timeout: WAIT });
  const result = await page.evaluate(() => ({
    state: document.body.dataset.state,
    transcript: document.getElementById('transcript').textContent,
  }));
  result.problems = problems;
  result.output = null;
  if (result.state === 'done') {
    const landed = () => {
      const names = fs.readdirSync(downloads);
      return names.length === 1 && !names[0].endsWith('.part') ? names[0] : null;
    };
    while (!landed()) await new Promise((resolve) => setTimeout(resolve, 50));
    result.downloaded = landed();
    result.output = fs.readFileSync(path.join(downloads, result.downloaded));
  }
  await page.close();
  return result;
}

const equalBytes = (a, b) => (a === null || b === null ? a === b : Buffer.compare(a, b) === 0);

async function main() {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  try {
    // Each case: the page and the stub made alike, run on the same file.
    const cases = [
      { name: 'BPS, its source', patch: 'game.bps', options: [], input: 'source.bin', inputName: 'game.rom', saved: true },
      { name: 'BPS, a source of 20 MiB', patch: 'large.bps', options: [], input: 'large.bin', inputName: 'large.rom', saved: true },
      { name: 'BPS, its source with a copier header', patch: 'round.bps', options: [], input: 'headered-round.bin', inputName: 'round.smc', saved: true },
      { name: 'BPS, another file', patch: 'game.bps', options: [], input: 'other-source.bin', inputName: 'game.rom', saved: false },
      { name: 'IPS with a base, the base', patch: 'sample.ips', options: ['--base', at('sample.gb')], input: 'sample.gb', inputName: 'sample.gb', saved: true },
      { name: 'IPS with a base, another file', patch: 'sample.ips', options: ['--base', at('sample.gb')], input: 'other.gb', inputName: 'other.gb', saved: false },
      { name: 'IPS with a base, a file of another size', patch: 'sample.ips', options: ['--base', at('sample.gb')], input: 'base.sfc', inputName: 'other.gb', saved: false },
      { name: 'IPS with a base, a copier header', patch: 'base.ips', options: ['--base', at('base.sfc')], input: 'headered.sfc', inputName: 'game.sfc', saved: true },
      { name: 'IPS without a base', patch: 'sample.ips', options: [], input: 'sample.gb', inputName: 'sample.gb', saved: true },
      { name: 'IPS, a name chosen for the output', patch: 'sample.ips', options: ['--name', 'Sample Hack'], stem: 'Sample Hack', input: 'sample.gb', inputName: 'sample.gb', saved: true },
      { name: 'BPS, a name chosen for the output', patch: 'game.bps', options: ['--name', 'game (hacked)'], stem: 'game (hacked)', input: 'source.bin', inputName: 'game.rom', saved: true },
    ];
    let patchedSample = null;
    const firefoxRuns = [];
    for (const test of cases) {
      const comment = ['--comment', 'Sample hack 1.0 (100%)'];
      const stub = make('stub-' + cases.indexOf(test), [...comment, ...test.options], test.patch, false);
      const dir = fs.mkdtempSync(path.join(work, 'page-'));
      const pagePath = path.join(dir, 'hack.html');
      fs.copyFileSync(make('page-' + cases.indexOf(test) + '.html', [...comment, ...test.options], test.patch, true), pagePath);
      const input = path.join(dir, test.inputName);
      fs.copyFileSync(at(test.input), input);
      const outputName = (test.stem || 'hack') + path.extname(test.inputName);
      const expected = stubRun(stub, at(test.input), test.inputName, test.stem);
      firefoxRuns.push({ test, pagePath, input, expected, outputName });
      for (const picker of [false, true]) {
        const how = test.name + (picker ? ' (save picker)' : ' (download)');
        const got = await runPage(browser, pagePath, input, { picker });
        check(got.transcript === expected.transcript, how + ': the transcript is the stub\'s',
              'page:\n' + got.transcript + '\nstub:\n' + expected.transcript);
        check(got.state === (test.saved ? 'done' : 'failed'), how + ': ' + (test.saved ? 'saved' : 'refused'), got.status);
        check(equalBytes(got.output, test.saved ? expected.output : null), how + ': the saved output is the stub\'s');
        if (picker) {
          check(got.saved.name === outputName, how + ': the picker suggests the stub\'s name', got.saved.name);
          check(test.saved ? got.saved.closed && !got.saved.aborted && !got.saved.removed
                           : !got.saved.closed && got.saved.removed &&
                             (got.saved.bytes.length === 0 || got.saved.aborted),
                how + ': ' + (test.saved ? 'the file is closed' : 'nothing written is kept, the empty file removed'));
        } else if (test.saved) {
          check(got.downloaded.length === 1 && got.downloaded[0] === outputName,
                how + ': downloaded under the stub\'s name', got.downloaded);
        }
        check(got.requests.length === 0, how + ': no request left the page', got.requests.join('\n'));
        check(got.problems.length === 0, how + ': no error, nothing the page\'s policy stopped', got.problems.join('\n'));
        if (test.patch === 'game.bps' && test.saved)
          check(equalBytes(got.output, bps.target), how + ': the output is the BPS target');
        if (test.patch === 'game.bps' && test.saved && !picker && screenshot) {
          fs.mkdirSync(path.dirname(screenshot), { recursive: true });
          await got.page.screenshot({ path: screenshot, fullPage: true });
        }
        if (test.name === 'IPS with a base, the base') patchedSample = got.output;
        await got.page.close();
      }
    }

    // The same pages in Firefox ESR, where it is installed, on its download path.
    const firefoxPath = '/usr/lib/firefox-esr/firefox-esr';
    if (!fs.existsSync(firefoxPath)) {
      console.log('skipped Firefox: firefox-esr is not installed');
    } else {
      const downloads = fs.mkdtempSync(path.join(work, 'firefox-downloads-'));
      const firefox = await puppeteer.launch({
        browser: 'firefox',
        executablePath: firefoxPath,
        headless: true,
        extraPrefsFirefox: {
          'browser.download.dir': downloads,
          'browser.download.folderList': 2,
          'browser.download.useDownloadDir': true,
          'browser.download.always_ask_before_handling_new_types': false,
          'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream',
        },
      });
      try {
        for (const { test, pagePath, input, expected, outputName } of firefoxRuns) {
          const how = test.name + ' (Firefox download)';
          const got = await runFirefox(firefox, pagePath, input, downloads);
          check(got.transcript === expected.transcript, how + ': the transcript is the stub\'s',
                'page:\n' + got.transcript + '\nstub:\n' + expected.transcript);
          check(got.state === (test.saved ? 'done' : 'failed') && got.problems.length === 0,
                how + ': ' + (test.saved ? 'saved' : 'refused'), got.problems.join('\n'));
          check(equalBytes(got.output, test.saved ? expected.output : null) &&
                (!test.saved || got.downloaded === outputName),
                how + ': the download is the stub\'s output, under its name', got.downloaded);
        }
      } finally {
        await firefox.close();
      }
    }

    // The result itself, given again.
    {
      const stub = make('stub-again', ['--base', at('sample.gb')], 'sample.ips', false);
      const page = make('hack.html', ['--base', at('sample.gb')], 'sample.ips', true);
      const input = write('patched.gb', patchedSample || Buffer.alloc(0));
      const expected = stubRun(stub, input, 'patched.gb');
      const got = await runPage(browser, page, input, { picker: false });
      check(/ERROR : This file is already patched/.test(got.transcript) && got.transcript === expected.transcript,
            'IPS with a base, the result: refused as the stub refuses it', got.transcript);
      await got.page.close();
    }

    // A file that can no longer be read once chosen fails the run, and nothing is saved.
    {
      const page = make('unreadable.html', [], 'game.bps', true);
      const input = write('gone.rom', source);
      const { page: opened, problems } = await openPage(browser, page, { picker: true });
      await (await opened.$('#file')).uploadFile(input);
      await opened.waitForFunction(() => document.body.dataset.state === 'chosen', { timeout: WAIT });
      fs.rmSync(input);
      await opened.click('#start');
      await opened.waitForFunction(() => ['done', 'failed'].includes(document.body.dataset.state), { timeout: WAIT });
      const shown = await opened.evaluate(() => ({
        state: document.body.dataset.state,
        transcript: document.getElementById('transcript').textContent,
        saved: window.__saved,
      }));
      check(shown.state === 'failed' && /\nERROR : Failed to read gone\.rom\n/.test(shown.transcript) &&
            !shown.saved.closed && problems.length === 0,
            'a file the page cannot read fails the run, nothing saved', JSON.stringify({ ...shown, saved: null }));
      await opened.close();
    }

    // An output past the download's cap is not built in memory: the page says what to use instead.
    {
      const huge = 600 * 1024 * 1024;
      const salt = Buffer.from([0x42]);
      // A SourceRead of the one source byte, then a TargetCopy repeating it: a target of 600 MiB
      // of that byte, from a patch of a few bytes. Its CRC-32 is taken in pieces.
      let crc = 0;
      const piece = Buffer.alloc(16 * 1024 * 1024, 0x42);
      for (let done = 0; done < huge; done += piece.length)
        crc = zlib.crc32(piece.subarray(0, Math.min(piece.length, huge - done)), crc);
      const words = [];
      const number = (n) => {
        for (;;) {
          const low = n % 128;
          n = Math.floor(n / 128);
          if (n === 0) return words.push(0x80 | low);
          words.push(low);
          n -= 1;
        }
      };
      number(1), number(huge), number(0);
      number(0 * 4 + 0);                         // SourceRead of one byte
      number((huge - 1 - 1) * 4 + 3), number(0); // TargetCopy of the rest, from the first byte
      const body = Buffer.concat([Buffer.from('BPS1'), Buffer.from(words)]);
      const footer = Buffer.alloc(8);
      footer.writeUInt32LE(zlib.crc32(salt), 0);
      footer.writeUInt32LE(crc >>> 0, 4);
      const whole = Buffer.concat([body, footer]);
      const own = Buffer.alloc(4);
      own.writeUInt32LE(zlib.crc32(whole), 0);
      write('huge.bps', Buffer.concat([whole, own]));
      const page = make('huge.html', [], 'huge.bps', true);
      const { page: opened } = await openPage(browser, page, { picker: false });
      await (await opened.$('#file')).uploadFile(write('salt.bin', salt));
      await opened.waitForFunction(() => document.body.dataset.state === 'chosen', { timeout: WAIT });
      await opened.click('#start');
      await opened.waitForFunction(() => document.body.dataset.state === 'failed', { timeout: WAIT });
      const status = await opened.evaluate(() => document.getElementById('status').textContent);
      check(/larger than 512 MiB.*Use the desktop program, or Chromium/.test(status),
            'an output past 512 MiB is not built in memory, and the page says what to use', status);
      await opened.close();
    }

    // A damaged page refuses itself before it takes a file: a changed byte of the patch, or data
    // that no longer reads.
    const damages = [
      { what: 'a changed byte of its patch', at: '"payload":"', by: (c) => (c === 'A' ? 'B' : 'A'),
        shown: /^This page is damaged: its patch fails its check \(CRC32 [0-9A-F]{8}, needed [0-9A-F]{8}\)\. Download the page again\.$/ },
      { what: 'data that no longer reads', at: '"payloadSize":', by: () => '',
        shown: /^This page is damaged: its data cannot be read\. Download the page again\.$/ },
    ];
    for (const damage of damages) {
      const page = make('damaged.html', [], 'game.bps', true);
      const html = fs.readFileSync(page, 'latin1');
      const where = html.indexOf(damage.at) + damage.at.length + (damage.at === '"payload":"' ? 1000 : 0);
      fs.writeFileSync(page, html.slice(0, where) + damage.by(html[where]) + html.slice(where + 1), 'latin1');
      const { page: opened, requests, problems } = await openPage(browser, page, { picker: false });
      const shown = await opened.evaluate(() => ({
        state: document.body.dataset.state,
        status: document.getElementById('status').textContent,
        disabled: document.getElementById('file').disabled,
      }));
      check(shown.state === 'damaged' && damage.shown.test(shown.status) && shown.disabled && problems.length === 0,
            'a page with ' + damage.what + ' is refused', JSON.stringify(shown) + problems);
      if (damage !== damages[0]) {
        await opened.close();
        continue;
      }
      // The page's policy stops a connection before it is made.
      const blocked = await opened.evaluate(() => fetch('http://127.0.0.1:9/').then(() => 'sent', () => 'blocked'));
      check(blocked === 'blocked' && requests.length === 0 && problems.some((p) => /connect-src 'none'/.test(p)),
            'the page cannot connect anywhere', blocked + ' ' + requests + ' ' + problems);
      await opened.close();
    }
  } finally {
    await browser.close();
  }

  // Without a template the builder says where it looked.
  const bare = fs.mkdtempSync(path.join(work, 'bare-'));
  fs.copyFileSync(tarnfix, path.join(bare, 'tarnfix'));
  const missing = spawnSync(path.join(bare, 'tarnfix'), ['make', '--for', 'web', '-o', at('x.html'), at('game.bps')]);
  check(missing.status === 1 && missing.stderr.toString().startsWith('tarnfix: web: no page template installed: not at '),
        'a builder without the template says so', missing.stderr.toString());

  fs.rmSync(work, { recursive: true, force: true });
  process.exit(failures === 0 ? 0 : 1);
}

main().catch((error) => {
  console.log('FAILED ' + (error && error.stack ? error.stack : error));
  process.exit(1);
});
