'use strict';
// For binding.gyp: the engine's sources and include folders (and the
// bindings' shared helper header), from the copy a packed package carries
// (deps/vilnor) or else from the source tree the package lies in.
const fs = require('fs');
const path = require('path');

const here = path.join(__dirname, '..');
const bundled = path.join(here, 'deps', 'vilnor');
const base = fs.existsSync(path.join(bundled, 'include', 'vilnor.h')) ? bundled : path.join(here, '..');
// The engine's layers, as CMakeLists.txt builds them into the library.
const layers = ['base', 'os', 'pool', 'store', 'objects', 'btree', 'gc', 'api'];

const rel = (p) => path.relative(here, p).split(path.sep).join('/');
const arg = process.argv[2];
if (arg === '--include') {
  console.log(rel(path.join(base, 'include')));
} else if (arg === '--src') {
  console.log(rel(path.join(base, 'src')));
} else if (arg === '--bind') {
  console.log(rel(path.join(base, 'bindings', 'common')));
} else {
  const files = [];
  for (const layer of layers) {
    const dir = path.join(base, 'src', layer);
    for (const f of fs.readdirSync(dir).sort()) if (f.endsWith('.cpp')) files.push(rel(path.join(dir, f)));
  }
  console.log(files.join('\n'));
}
