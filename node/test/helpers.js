'use strict';
// What the tests share: a scratch folder per test file, the vilnor command
// of the build, and other node processes that use the package.
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const {execFileSync, spawn} = require('child_process');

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

// The SHA-256 of a file's bytes.
function digest(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// Another node process that runs code (an async function body, with the
// package as vilnor): `await next()` there gives the next line the test
// sends, say(text) writes a line the test reads with `await heard()`.
// `ended` gives its exit status; what it writes to stderr is shown.
function peer(code) {
  const prelude = `
    const vilnor = require('vilnor');
    const lines = require('readline').createInterface({input: process.stdin})[Symbol.asyncIterator]();
    const next = async () => (await lines.next()).value;
    const say = (text) => process.stdout.write(text + '\\n');
    (async () => {\n${code}\n})().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });`;
  const child = spawn(process.execPath, ['-e', prelude], {stdio: ['pipe', 'pipe', 'inherit'], env: process.env});
  const said = readline.createInterface({input: child.stdout})[Symbol.asyncIterator]();
  const ended = new Promise((resolve) => child.on('exit', (status, signal) => resolve(signal ?? status)));
  return {
    send: (line) => child.stdin.write(line + '\n'),
    heard: async () => (await said.next()).value,
    ended,
  };
}

module.exports = {root, dbPath, tool, digest, peer};
