'use strict';
// npm install: builds the addon with node-gyp against the headers of the
// node that runs it (Debian's and most installs have them beside node), so
// that nothing is downloaded; npm_config_nodedir names another folder.
const {execFileSync} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const here = path.join(__dirname, '..');
const prefix = path.join(path.dirname(process.execPath), '..');
let nodedir = process.env.npm_config_nodedir;
if (!nodedir && fs.existsSync(path.join(prefix, 'include', 'node', 'node_api.h'))) nodedir = prefix;

const candidates = [
  process.env.npm_config_node_gyp,
  path.join(prefix, 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js'),
].filter(Boolean);
const gyp = candidates.find((p) => fs.existsSync(p));
if (!gyp) {
  console.error('vilnor: node-gyp was not found (it comes with npm); set npm_config_node_gyp to its node-gyp.js');
  process.exit(1);
}
const args = [gyp, 'rebuild', `--jobs=${Math.max(1, Math.min(os.cpus().length, 8))}`];
if (nodedir) args.push(`--nodedir=${nodedir}`);
try {
  execFileSync(process.execPath, args, {cwd: here, stdio: 'inherit'});
} catch (e) {
  process.exit(e.status || 1);
}
