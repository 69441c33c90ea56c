// Puts the web page's template together: the page, its style and one script (the engine as
// emscripten built it, then the page's own), with the Content-Security-Policy naming the style and
// the script by their SHA-256, so that nothing else may run or load.
// The compiled engine goes in as base64 (TARNFIX_ENGINE_WASM), which the page hands to the glue.
// Usage: node assemble.js PAGE.html PAGE.css ENGINE.js ENGINE.wasm PAGE.js OUTPUT.html
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const [page, style, engine, wasm, own, output] = process.argv.slice(2);
const read = (path) => fs.readFileSync(path, 'utf8');
const hash = (text) => "'sha256-" + crypto.createHash('sha256').update(text, 'utf8').digest('base64') + "'";

const css = read(style).trim();
const script = read(engine).trim() + '\nvar TARNFIX_ENGINE_WASM = "' +
    fs.readFileSync(wasm).toString('base64') + '";\n' + read(own).trim();
for (const [name, text] of [['style', css], ['script', script]])
  if (/<\/(script|style)/i.test(text)) throw new Error(name + ' holds a closing tag');

let html = read(page);
const fill = (marker, text) => {
  if (html.split(marker).length !== 2) throw new Error('the page must hold ' + marker + ' once');
  html = html.replace(marker, () => text);
};
fill('@SCRIPT_HASH@', hash(script).slice(1, -1));
fill('@STYLE_HASH@', hash(css).slice(1, -1));
fill('@STYLE@', css);
fill('@SCRIPT@', script);
fs.writeFileSync(output, html);
