// The browser's side of platform_web.cpp, as an emscripten library: each request goes to the
// page's script (Module.tarnfixIo), which answers at once or with a promise; for a promise the run
// is suspended (Asyncify) until it settles. A promise that fails counts as the request failing.
mergeInto(LibraryManager.library, {
  // Asks the page (ask), turning its answer into the import's result (done). When the run is
  // resumed, the import is called again: it must then only hand back the result it was woken with.
  $webSettle: function(ask, failed, done) {
    if (Asyncify.state !== Asyncify.State.Normal) return Asyncify.handleSleep(function() {});
    var result = ask();
    if (!result || typeof result.then !== 'function') return done(result);
    return Asyncify.handleSleep(function(wakeUp) {
      result.then(function(value) { wakeUp(done(value)); }, function() { wakeUp(failed); });
    });
  },
  web_is_input: function(path) {
    return Module['tarnfixIo'].isInput(UTF8ToString(path)) ? 1 : 0;
  },
  web_file_size: function(handle) {
    return Module['tarnfixIo'].size(handle);
  },
  // The page answers with the bytes read (fewer at the end of the file), or null on an error.
  web_read__deps: ['$webSettle'],
  web_read: function(handle, offset, buffer, length) {
    return webSettle(function() {
      return Module['tarnfixIo'].read(handle, offset, length);
    }, -1, function(bytes) {
      if (!bytes) return -1;
      HEAPU8.set(bytes, buffer);
      return bytes.length;
    });
  },
  // The page is shown the engine's own bytes, which stay as they are until it answers (the run is
  // suspended meanwhile); it copies what it keeps.
  web_write__deps: ['$webSettle'],
  web_write: function(handle, offset, data, length) {
    return webSettle(function() {
      return Module['tarnfixIo'].write(handle, offset, HEAPU8.subarray(data, data + length));
    }, 0, function(ok) { return ok ? 1 : 0; });
  },
  web_cut_output__deps: ['$webSettle'],
  web_cut_output: function(size) {
    return webSettle(function() { return Module['tarnfixIo'].cut(size); }, 0,
                     function(ok) { return ok ? 1 : 0; });
  },
  web_create_output__deps: ['$webSettle'],
  web_create_output: function() {
    return webSettle(function() { return Module['tarnfixIo'].create(); }, 0,
                     function(ok) { return ok ? 1 : 0; });
  },
  web_finish_output__deps: ['$webSettle'],
  web_finish_output: function() {
    return webSettle(function() { return Module['tarnfixIo'].finish(); }, 0,
                     function(ok) { return ok ? 1 : 0; });
  },
  web_discard_output__deps: ['$webSettle'],
  web_discard_output: function() {
    webSettle(function() { return Module['tarnfixIo'].discard(); }, 0, function() { return 0; });
  },
  web_console: function(text, length) {
    Module['tarnfixIo'].console(HEAPU8.slice(text, text + length));
  },
  web_milliseconds: function() {
    return performance.now();
  },
});
