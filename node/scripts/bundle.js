'use strict';
// npm pack: puts a copy of the engine's sources into deps/vilnor, so that
// the packed package builds on its own, and the licence beside
// package.json, where npm looks for it; --clean takes both away again.
const fs = require('fs');
const path = require('path');

const here = path.join(__dirname, '..');
const target = path.join(here, 'deps');
fs.rmSync(target, {recursive: true, force: true});
fs.rmSync(path.join(here, 'LICENSE'), {force: true});
if (process.argv[2] !== '--clean') {
  const tree = path.join(here, '..');
  fs.copyFileSync(path.join(tree, 'LICENSE'), path.join(here, 'LICENSE'));
  const layers = ['base', 'os', 'pool', 'store', 'objects', 'btree', 'gc', 'api'];
  const copy = (from, to) => fs.cpSync(path.join(tree, from), path.join(target, 'vilnor', to), {recursive: true});
  for (const layer of layers) copy(path.join('src', layer), path.join('src', layer));
  copy('include', 'include');
  copy(path.join('bindings', 'common', 'vilnorbind.h'), path.join('bindings', 'common', 'vilnorbind.h'));
  for (const f of ['LICENSE', 'README.md']) {
    if (fs.existsSync(path.join(tree, f))) copy(f, f);
  }
}
