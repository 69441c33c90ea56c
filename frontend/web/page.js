// The page's own script: it reads what the builder put in the page, checks it, takes the player's
// file and runs the engine (createTarnfixEngine, compiled from the stubs' sources) on it, serving
// the engine's file requests: the input read in slices, the output written into the file the
// player chose (where the browser has a save picker) or gathered for a download.
(function () {
  'use strict';

  var INPUT = 1;
  var OUTPUT = 2;
  var MiB = 1024 * 1024;
  // The input is read in slices, a few kept for reads close to each other (a BPS copy reads the
  // source around where the run is). 8 MiB slices, two kept, made WB1 12-15% faster than 4 MiB
  // ones, three kept, and WB2's peak 41 MiB against 29: they are taken for a patch that reads
  // back little of its output (most do), whose streamed output then keeps little. 1 and 2 MiB
  // slices were slower.
  var SLICING = { size: 4 * MiB, kept: 3 };
  var LARGE_SLICING = { size: 8 * MiB, kept: 2 };
  var LARGE_SLICING_REACH = 8 * MiB;  // the furthest a patch may read back for them
  // A download is built in memory; past this size the page says to use another way.
  var DOWNLOAD_CAP = 512 * MiB;
  // What a streamed output keeps of its last bytes at most, for a BPS patch that copies from them.
  var STREAM_WINDOW = 32 * MiB;
  var CHUNK = MiB;
  // The engine writes its target through a buffer of this size before the page sees it.
  var ENGINE_BUFFER = 256 * 1024;
  var NAME_CAPACITY = 260;

  var $ = function (id) { return document.getElementById(id); };
  var state = function (name) { document.body.setAttribute('data-state', name); };
  var say = function (text) { $('status').textContent = text; };

  function fromBase64(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function hex32(value) { return ('0000000' + (value >>> 0).toString(16).toUpperCase()).slice(-8); }

  function pageName() {
    var path = location.pathname.split('/').pop();
    try { path = decodeURIComponent(path); } catch (e) { /* a name as it stands */ }
    return path || 'patched';
  }

  // ---- The player's file, read in slices -----------------------------------------------------
  // A slice let go of is handed to a port whose other end is closed, which drops its memory at
  // once: else the slices read pile up until the collector runs, which it does only every 200-300
  // MiB while the engine keeps the thread busy. (Detaching it with transfer(0) made Chromium count
  // the memory as given back while it was not, and WB2's renderer grew by the whole 1 GiB.)
  var dropChannel = new MessageChannel();
  dropChannel.port2.close();
  function release(slice) {
    var buffer = slice.bytes && slice.bytes.buffer;
    slice.bytes = null;
    if (!buffer) return;
    try { dropChannel.port1.postMessage(null, [buffer]); } catch (e) { /* left to the collector */ }
  }

  // Each read of a slice is a round trip to the browser that costs about as much as a MiB of the
  // engine's work, so the input is read in large slices at fixed places and a few kept: the
  // engine's small reads are then served at once from memory. The run's first read of a slice
  // asks for the next one too, which the browser then hands over while the run waits for others
  // (WB1 about 10% faster). size is the file's as it was chosen: a browser may show a file's size
  // as it is now.
  function sliceReader(file, size, slicing) {
    var sliceSize = slicing.size;
    var slices = {};  // by index: {bytes, loading, failed, used, touched (read by the run)}
    var count = 0;
    var uses = 0;
    function forgetOne(keep) {
      var oldest = null;
      for (var index in slices) {
        var slice = slices[index];
        if (keep(Number(index)) || slice.loading) continue;
        if (!oldest || slice.used < slices[oldest].used) oldest = index;
      }
      if (oldest === null) return;
      release(slices[oldest]);
      delete slices[oldest];
      --count;
    }
    function ask(index, keep) {
      var slice = slices[index];
      if (slice) { slice.used = ++uses; return slice; }
      while (count >= slicing.kept) {
        var before = count;
        forgetOne(keep);
        if (count === before) break;
      }
      var start = index * sliceSize;
      var end = Math.min(size, start + sliceSize);
      slice = { bytes: null, loading: null, failed: false, used: ++uses };
      slice.loading = file.slice(start, end).arrayBuffer().then(function (buffer) {
        // A file gives all the bytes its size promised, or it has changed since it was chosen.
        if (buffer.byteLength !== end - start) slice.failed = true;
        else slice.bytes = new Uint8Array(buffer);
        slice.loading = null;
      }, function () {
        slice.failed = true;
        slice.loading = null;
      });
      slices[index] = slice;
      ++count;
      return slice;
    }
    // The bytes from offset to end out of the slices that hold them; null if one failed.
    function gather(offset, end) {
      var first = Math.floor(offset / sliceSize);
      var last = Math.floor((end - 1) / sliceSize);
      if (first === last) {
        var only = slices[first];
        if (only.failed) return null;
        return only.bytes.subarray(offset - first * sliceSize, end - first * sliceSize);
      }
      var bytes = new Uint8Array(end - offset);
      for (var index = first; index <= last; ++index) {
        var slice = slices[index];
        if (slice.failed) return null;
        var from = Math.max(offset, index * sliceSize);
        var to = Math.min(end, (index + 1) * sliceSize);
        var within = index * sliceSize;
        bytes.set(slice.bytes.subarray(from - within, to - within), from - offset);
      }
      return bytes;
    }
    return {
      read: function (offset, length) {
        if (offset >= size) return new Uint8Array(0);
        var end = Math.min(size, offset + length);
        var first = Math.floor(offset / sliceSize);
        var last = Math.floor((end - 1) / sliceSize);
        var keep = function (index) { return index >= first && index <= last; };
        var waits = [];
        var fresh = false;
        for (var index = first; index <= last; ++index) {
          var slice = ask(index, keep);
          fresh = fresh || !slice.touched;
          slice.touched = true;
          if (slice.loading) waits.push(slice.loading);
        }
        if (fresh && (last + 1) * sliceSize < size && !slices[last + 1])
          ask(last + 1, function (index) { return index >= first && index <= last + 1; });
        if (waits.length === 0) return gather(offset, end);
        return Promise.all(waits).then(function () { return gather(offset, end); });
      },
    };
  }

  // ---- The output ----------------------------------------------------------------------------
  // Chunks of CHUNK bytes by their index; a chunk never written reads as zeros. Chunks let go of
  // are used again, so that a long streamed output leaves nothing for the collector.
  function chunkStore() {
    var chunks = [];
    var spare = [];
    var store = {
      length: 0,
      first: 0,  // chunks before this one were let go
      put: function (offset, bytes) {
        for (var done = 0; done < bytes.length;) {
          var at = offset + done;
          var index = Math.floor(at / CHUNK);
          var within = at - index * CHUNK;
          var count = Math.min(CHUNK - within, bytes.length - done);
          if (index >= store.first) {
            if (!chunks[index]) chunks[index] = spare.length ? spare.pop().fill(0) : new Uint8Array(CHUNK);
            chunks[index].set(bytes.subarray(done, done + count), within);
          }
          done += count;
        }
        store.length = Math.max(store.length, offset + bytes.length);
      },
      get: function (offset, length) {
        length = Math.max(0, Math.min(length, store.length - offset));
        if (offset < store.first * CHUNK) return null;
        var bytes = new Uint8Array(length);
        for (var done = 0; done < length;) {
          var at = offset + done;
          var index = Math.floor(at / CHUNK);
          var within = at - index * CHUNK;
          var count = Math.min(CHUNK - within, length - done);
          if (chunks[index]) bytes.set(chunks[index].subarray(within, within + count), done);
          done += count;
        }
        return bytes;
      },
      // Lets go of every chunk wholly before offset.
      forget: function (offset) {
        var keep = Math.floor(offset / CHUNK);
        for (; store.first < keep; ++store.first) {
          if (chunks[store.first]) spare.push(chunks[store.first]);
          delete chunks[store.first];
        }
      },
      parts: function () {
        var parts = [];
        for (var index = 0; index * CHUNK < store.length; ++index) {
          var size = Math.min(CHUNK, store.length - index * CHUNK);
          var chunk = chunks[index] || new Uint8Array(CHUNK);
          parts.push(size === CHUNK ? chunk : chunk.subarray(0, size));
        }
        return parts;
      },
    };
    return store;
  }

  // The output gathered in memory and offered as a download once whole.
  function downloadOutput(name) {
    var store = null;
    return {
      create: function () { store = chunkStore(); return true; },
      write: function (offset, bytes) {
        if (offset + bytes.length > DOWNLOAD_CAP) return false;
        store.put(offset, bytes);
        return true;
      },
      read: function (offset, length) { return store.get(offset, length); },
      cut: function (size) { store.length = Math.min(store.length, size); return true; },
      finish: function () {
        var url = URL.createObjectURL(new Blob(store.parts(), { type: 'application/octet-stream' }));
        store = null;
        var link = document.createElement('a');
        link.href = url;
        link.download = name;
        link.hidden = true;
        document.body.appendChild(link);
        link.click();
        link.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
        return true;
      },
      discard: function () { store = null; },
    };
  }

  // The output streamed into a file the player chose; its last bytes kept for reading back. A
  // failed run aborts the stream, so the file keeps what it held; the file the picker made empty
  // for the run is removed where the browser can, so that a failed run leaves nothing.
  function streamedOutput(handle, kept) {
    var writable = null;
    var recent = null;
    var dropped = false;
    return {
      create: function () {
        recent = chunkStore();
        return handle.createWritable().then(function (stream) { writable = stream; return true; });
      },
      write: function (offset, bytes) {
        recent.put(offset, bytes);
        recent.forget(Math.max(0, recent.length - kept));
        return writable.write({ type: 'write', position: offset, data: bytes }).then(function () {
          return true;
        });
      },
      read: function (offset, length) { return recent.get(offset, length); },
      cut: function (size) {
        recent.length = Math.min(recent.length, size);
        return writable.write({ type: 'truncate', size: size }).then(function () { return true; });
      },
      finish: function () {
        recent = null;
        var stream = writable;
        writable = null;
        return stream.close().then(function () { return true; });
      },
      discard: function () {
        recent = null;
        var stream = writable;
        writable = null;
        var removeEmpty = function () {
          if (typeof handle.remove !== 'function' || typeof handle.getFile !== 'function') return 0;
          return handle.getFile().then(function (file) {
            return file.size === 0 ? handle.remove() : 0;
          }).then(function () { return 0; }, function () { return 0; });
        };
        if (dropped) return 0;
        dropped = true;
        var aborted = stream ? stream.abort() : Promise.resolve();
        return aborted.then(removeEmpty, removeEmpty);
      },
    };
  }

  // ---- The engine's file requests --------------------------------------------------------------
  function engineIo(run) {
    var decoder = new TextDecoder('utf-8');
    var reader = sliceReader(run.file, run.size,
                             carried.reachBack <= LARGE_SLICING_REACH ? LARGE_SLICING : SLICING);
    var transcript = $('transcript');
    return {
      isInput: function (name) { return name === run.file.name; },
      size: function (handle) { return handle === INPUT ? run.size : -1; },
      read: function (handle, offset, length) {
        var got = handle === INPUT ? reader.read(offset, length) : run.output.read(offset, length);
        var count = function (bytes) { if (bytes) run.progress(bytes.length); return bytes; };
        return got && typeof got.then === 'function' ? got.then(count) : count(got);
      },
      write: function (handle, offset, bytes) {
        run.progress(bytes.length);
        return handle === OUTPUT && run.output.write(offset, bytes);
      },
      create: function () { return run.output.create(); },
      cut: function (size) { return run.output.cut(size); },
      finish: function () {
        var finished = run.output.finish();
        var note = function (ok) { run.saved = !!ok; return ok; };
        return finished && typeof finished.then === 'function' ? finished.then(note) : note(finished);
      },
      discard: function () { return run.output.discard(); },
      console: function (bytes) {
        transcript.textContent += decoder.decode(bytes, { stream: true }).replace(/\r/g, '');
      },
    };
  }

  // ---- The page -------------------------------------------------------------------------------
  var data = null;
  try { data = JSON.parse($('tarnfix-data').textContent); } catch (e) { data = undefined; }
  var engine = null;
  var carried = null;  // the payload's place in the engine's memory, and what it tells
  var chosen = null;

  // Bytes in the engine's memory, a zero byte after them; the caller frees them.
  function engineBytes(bytes) {
    var at = engine._malloc(bytes.length + 1);
    engine.HEAPU8.set(bytes, at);
    engine.HEAPU8[at + bytes.length] = 0;
    return at;
  }

  function engineText(text) { return engineBytes(new TextEncoder().encode(text)); }

  function withText(text, use) {
    var at = engineText(text);
    try { return use(at); } finally { engine._free(at); }
  }

  function outputNameFor(inputName) {
    return withText(pageName(), function (page) {
      return withText(inputName, function (input) {
        var out = engine._malloc(NAME_CAPACITY);
        try {
          if (!engine._web_output_name(carried.at, carried.size, page, input, out, NAME_CAPACITY)) return null;
          return engine.UTF8ToString(out);
        } finally { engine._free(out); }
      });
    });
  }

  function damaged(text) {
    state('damaged');
    say('This page is damaged: ' + text + '. Download the page again.');
  }

  function load() {
    if (data === null) { state('damaged'); say('This page carries no patch.'); return; }
    try {
      takeCarried();
    } catch (e) {
      damaged('its data cannot be read');
    }
  }

  // The patch the page carries, checked and placed in the engine's memory.
  function takeCarried() {
    var comment = new TextDecoder('utf-8').decode(fromBase64(data.comment)).replace(/%%/g, '%');
    $('comment').textContent = comment;
    if (comment) document.title = comment;
    var payload = fromBase64(data.payload);
    var at = engineBytes(payload);
    var crc = engine._web_payload_crc(at, payload.length) >>> 0;
    if (payload.length !== data.payloadSize || hex32(crc) !== data.payloadCrc) {
      damaged('its patch fails its check (CRC32 ' + hex32(crc) + ', needed ' + data.payloadCrc + ')');
      return;
    }
    carried = {
      at: at,
      size: payload.length,
      record: fromBase64(data.record),
      reachBack: engine._web_bps_reach_back(at, payload.length),
      targetSize: engine._web_bps_target_size(at, payload.length),
    };
    $('file').disabled = false;
    state('ready');
  }

  function choose(file) {
    if (!carried || document.body.getAttribute('data-state') === 'running') return;
    var name = outputNameFor(file.name);
    chosen = { file: file, size: file.size, outputName: name };
    $('input-name').textContent = file.name;
    $('output-name').textContent = name || '';
    $('ready').hidden = false;
    $('transcript').textContent = '';
    $('bar').hidden = true;
    state('chosen');
    say('');
    $('start').focus();
  }

  // How the output is saved: streamed where the browser has a save picker and the patch never
  // reads back further than the page keeps, else a download within its cap; null after saying why
  // neither will do.
  function saving(run) {
    var expected = carried.targetSize >= 0 ? carried.targetSize : run.size;
    // Kept: what the furthest TargetCopy reads back, past what the engine's buffer holds.
    var kept = carried.reachBack + ENGINE_BUFFER + CHUNK;
    if (typeof window.showSaveFilePicker === 'function' && kept <= STREAM_WINDOW && run.outputName) {
      return window.showSaveFilePicker({ suggestedName: run.outputName }).then(function (handle) {
        return streamedOutput(handle, kept);
      });
    }
    if (expected > DOWNLOAD_CAP) {
      state('failed');
      say('The patched file would be larger than 512 MiB, more than this browser can build in ' +
          'memory. Use the desktop program, or Chromium, which saves the file as it is made.');
      return null;
    }
    return Promise.resolve(downloadOutput(run.outputName));
  }

  function start() {
    if (!chosen) return;
    var run = { file: chosen.file, size: chosen.size, outputName: chosen.outputName, saved: false };
    // A BPS run reads its input once, the check taking what the build reads; an IPS run checks
    // the input, then copies it.
    var total = carried.targetSize >= 0 ? run.size + carried.targetSize : 3 * run.size;
    var done = 0;
    var bar = $('bar');
    // The bar is redrawn once a frame, however many requests the engine makes in between.
    var drawing = false;
    run.progress = function (count) {
      done += count;
      if (drawing) return;
      drawing = true;
      requestAnimationFrame(function () {
        drawing = false;
        if (document.body.getAttribute('data-state') === 'running')
          bar.value = Math.min(0.99, done / Math.max(1, total));
      });
    };
    var how = saving(run);
    if (!how) return;
    $('start').disabled = true;
    how.then(function (output) {
      run.output = output;
      state('running');
      say('Patching…');
      bar.value = 0;
      bar.hidden = false;
      engine.tarnfixIo = engineIo(run);
      // The run's arguments stay in the engine's memory until the run has ended, which is
      // after the first time it waits for the browser.
      var held = [engineBytes(carried.record), engineBytes(fromBase64(data.comment)), engineText(pageName()),
                  engineText(run.file.name)];
      return engine.ccall('web_run', null,
          ['number', 'number', 'number', 'number', 'number', 'number', 'number'],
          [carried.at, carried.size, held[0], carried.record.length, held[1], held[2], held[3]],
          { async: true }).then(function () {
        held.forEach(function (at) { engine._free(at); });
      });
    }).then(function () {
      // A run refused before it made its output leaves the picked file as unused as a failed one.
      return run.saved || !run.output ? 0 : run.output.discard();
    }).then(function () {
      bar.value = 1;
      bar.hidden = !run.saved;
      state(run.saved ? 'done' : 'failed');
      say(run.saved ? 'Done: the patched file is saved as ' + run.outputName + '.'
                    : 'Nothing was saved.');
    }, function (error) {
      state('failed');
      say(error && error.name === 'AbortError' ? 'Nothing was saved.'
                                               : 'Nothing was saved: ' + error);
    }).then(function () {
      $('start').disabled = false;
    });
  }

  $('file').addEventListener('change', function (event) {
    if (event.target.files.length > 0) choose(event.target.files[0]);
  });
  $('start').addEventListener('click', start);
  var drop = $('drop');
  document.addEventListener('dragover', function (event) {
    event.preventDefault();
    drop.classList.add('over');
  });
  document.addEventListener('dragleave', function () { drop.classList.remove('over'); });
  document.addEventListener('drop', function (event) {
    event.preventDefault();
    drop.classList.remove('over');
    if (event.dataTransfer.files.length > 0) choose(event.dataTransfer.files[0]);
  });

  createTarnfixEngine({ wasmBinary: fromBase64(TARNFIX_ENGINE_WASM) }).then(function (instance) {
    engine = instance;
    load();
  }, function (error) {
    state('damaged');
    say('This browser cannot run the page\'s patcher: ' + error);
  });
})();
