'use strict';
// What the tests share: a scratch folder per test file, and the vilnor
// command of the build.
const fs = require('fs');
const os = require('os');
const path = require('path');
const {execFileSync} = require('child_process');

const root = fs.mkdtempSync(path.join(process.env.VILNOR_TEST_DIR || os.tmpdir(), 'vilnor-node-'));
process.on('exit', () => fs.rmSync(root, {recursive: true, force: true}));

let count = 0;
// A path for a new database file.
function dbPath(name = 'db') {
  return path.join(root, `${name}-${++count}.vdb`);
}

// Runs the vilnor command; its standard output, or the failure with status.
function tool(...args) {
  const exe = process.env.VILNOR_TOOL;
  if (!exe) throw new Error('VILNOR_TOOL names the vilnor command');
  try {
    return {status: 0, out: execFileSync(exe, args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']})};
  } catch (e) {
    return {status: e.status, out: String(e.stdout) + String(e.stderr)};
  }
}

module.exports = {root, dbPath, tool};
