'use strict';
// The binding through the operating system: a process killed mid-work,
// the vilnor command reading what the binding wrote, and worker threads.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const {spawn} = require('child_process');
const {Worker} = require('worker_threads');
const vilnor = require('vilnor');
const {dbPath, digest, peer, tool} = require('./helpers');

for (const flushes of [1, 2]) {
  test(`a process killed in the middle of a transaction keeps its last commit (${flushes} flushes a commit)`, async () => {
    const file = dbPath('killed');
    // Commits one item at a time, says so, then starts the next transaction
    // and leaves it pending.
    const child = spawn(process.execPath, ['-e', `
      const vilnor = require('vilnor');
      const db = vilnor.open(${JSON.stringify(file)}, {commitFlushes: ${flushes}});
      const byNumber = db.createIndex('int');
      db.root = db.create('Root', {byNumber, count: 0});
      db.commit();
      for (let n = 1; ; n++) {
        if (n > 1) byNumber.delete(1 - n);
        byNumber.set(n, db.create('Item', {n, text: 'x'.repeat(n % 500)}));
        db.root.count = n;
        db.commit();
        process.stdout.write(n + '\\n');
        byNumber.set(-n, db.create('Pending', {n}));
        db.root.count = -1;
      }`], {stdio: ['ignore', 'pipe', 'inherit'], env: process.env});
    let said = 0;
    await new Promise((resolve) => {
      child.stdout.on('data', (chunk) => {
        said = Math.max(said, ...String(chunk).trim().split('\n').map(Number));
        if (said >= 200 && !child.killed) child.kill('SIGKILL');
      });
      child.on('exit', resolve);
    });
    assert.equal(child.signalCode, 'SIGKILL');
    // Read-only first: the last commit as the recovery will find it, with
    // nothing written (not even the recovery); then read-write.
    const left = digest(file);
    let count;
    for (const readonly of [true, false]) {
      const db = vilnor.open(file, {readonly});
      if (readonly) count = db.root.count;
      assert.equal(db.root.count, count);
      assert.ok(count >= said, `${count} >= ${said}`);  // it may have committed one more before the kill
      const items = [...db.root.byNumber];
      assert.deepStrictEqual(items.map(([k]) => k), Array.from({length: count}, (_, i) => i + 1));
      assert.ok(items.every(([k, o]) => o.n === k && o.className === 'Item'));
      db.close();
      if (readonly) assert.equal(digest(file), left);
    }
    assert.deepStrictEqual(tool('check', file), {status: 0, out: 'ok: 0 problems, 0 warnings\n'});
  });
}

// A value as vilnor dump writes it.
function dumpForm(v) {
  if (v === null) return {$ref: 0};
  if (typeof v === 'bigint' || (Number.isInteger(v) && (v | 0) !== v)) return {$long: String(v)};
  if (Buffer.isBuffer(v)) return {$base64: v.toString('base64')};
  if (Array.isArray(v)) return v.map(dumpForm);
  if (v instanceof Map) return {$map: [...v].map(([k, x]) => [dumpForm(k), dumpForm(x)])};
  if (v instanceof vilnor.VilnorObject) return {$ref: v.oid};
  if (typeof v === 'object') return {$map: Object.entries(v).map(([k, x]) => [k, dumpForm(x)])};
  return v;
}

test('vilnor check and vilnor dump read what the binding wrote', () => {
  const file = dbPath('dumped');
  const db = vilnor.open(file);
  const fields = [
    {name: 'Ada', born: 1815, big: 2 ** 40, huge: -(2n ** 62n), ratio: 0.25, flag: false, none: null},
    {bytes: Buffer.from([0, 255, 7]), list: [1, [2, 'three'], {k: 'v'}], map: new Map([[1, 'one'], [true, [null]]])},
    {text: 'ünïcödé 😀', empty: '', nested: {a: {b: {c: []}}}},
  ];
  const objects = fields.map((f) => db.create('Thing', f));
  objects[0].friend = objects[1];
  fields[0].friend = objects[1];
  db.root = db.create('Root', {things: objects});
  db.close();
  assert.deepStrictEqual(tool('check', file), {status: 0, out: 'ok: 0 problems, 0 warnings\n'});
  const dump = JSON.parse(tool('dump', file).out);
  const byOid = new Map(dump.objects.map((o) => [o.oid, o]));
  objects.forEach((o, i) => {
    const stored = byOid.get(o.oid);
    assert.equal(stored.class, 'Thing');
    assert.deepStrictEqual(stored.fields, Object.fromEntries(Object.entries(fields[i]).map(([k, v]) => [k, dumpForm(v)])));
  });
});

test('worker threads each open their own database at once', async () => {
  const files = [1, 2, 3, 4].map((n) => dbPath(`worker${n}`));
  const script = `
    const {workerData, parentPort} = require('worker_threads');
    const vilnor = require('vilnor');
    const db = vilnor.open(workerData.file);
    const idx = db.createIndex('int');
    db.root = db.create('Root', {idx});
    for (let i = 0; i < 2000; i++) {
      idx.set(i, db.create('Item', {i, by: workerData.n}));
      if (i % 100 === 99) db.commit();
    }
    db.close();
    parentPort.postMessage('done');`;
  await Promise.all(files.map((file, n) => new Promise((resolve, reject) => {
    const w = new Worker(script, {eval: true, workerData: {file, n}, env: process.env});
    w.on('message', resolve);
    w.on('error', reject);
  })));
  files.forEach((file, n) => {
    const db = vilnor.open(file);
    const items = [...db.root.idx];
    assert.equal(items.length, 2000);
    assert.ok(items.every(([k, o]) => o.i === k && o.by === n));
    db.close();
  });
});

test('a database does not cross to another thread', async () => {
  const db = vilnor.open(dbPath());
  db.root = db.create('Root', {n: 1});
  const seen = await new Promise((resolve, reject) => {
    const w = new Worker(`
      const {parentPort, workerData} = require('worker_threads');
      const vilnor = require('vilnor');
      const got = workerData;
      const tries = [() => vilnor.Database.prototype.commit.call(got), () => got.root.n];
      parentPort.postMessage({isDatabase: got instanceof vilnor.Database,
                              errors: tries.map((t) => { try { t(); return null; } catch (e) { return e.name; } })});`,
    {eval: true, workerData: db, env: process.env});
    w.on('message', resolve);
    w.on('error', reject);
  });
  assert.deepStrictEqual(seen, {isDatabase: false, errors: ['TypeError', 'TypeError']});
  assert.equal(db.root.n, 1);  // and it still works where it was opened
  db.close();
});

// Node cannot fork; a native addon can. The child has no JavaScript heap
// (V8 keeps its pages out of children), so neither the program nor the
// binding's finalizers and cleanup can run there; exit() runs the atexit
// handlers and static destructors of the addon and the engine.
test('a child forked from native code writes nothing of the databases it inherits', async () => {
  const file = dbPath('forked');
  const marker = `${file}.child`;
  const proc = peer(`
    const fs = require('fs');
    const forker = require(process.env.VILNOR_FORKER);
    const db = vilnor.open(${JSON.stringify(file)});
    const byN = db.createIndex('int');
    db.root = db.create('Root', {n: 1, byN});
    db.commit();
    // Pending at the forks: changes in the engine's pages, and one only here.
    for (let i = 0; i < 2000; i++) byN.set(i, db.create('Item', {i}));
    db.root.n = 2;
    const before = fs.readFileSync(${JSON.stringify(file)});
    const intoJs = forker.fork();
    if (intoJs === 0) {
      fs.writeFileSync(${JSON.stringify(marker)}, 'JavaScript ran in the child');
      forker.exit(0);
    }
    const results = {intoJs: forker.wait(intoJs), atExit: forker.wait(forker.forkAndExit(7))};
    results.unchanged = fs.readFileSync(${JSON.stringify(file)}).equals(before);
    db.commit();
    db.close();
    say(JSON.stringify(results));`);
  const results = JSON.parse(await proc.heard());
  assert.equal(await proc.ended, 0);
  assert.equal(results.intoJs.code, null);  // killed before it ran anything
  assert.notEqual(results.intoJs.signal, null);
  assert.equal(fs.existsSync(marker), false);
  assert.deepStrictEqual(results.atExit, {code: 7, signal: null});
  assert.equal(results.unchanged, true);
  const db = vilnor.open(file);
  assert.equal(db.root.n, 2);
  assert.equal(db.root.byN.size, 2000);
  db.close();
  assert.deepStrictEqual(tool('check', file), {status: 0, out: 'ok: 0 problems, 0 warnings\n'});
});

test('a spawned process inherits neither the file nor its lock', async () => {
  const file = dbPath('spawned');
  const db = vilnor.open(file);
  db.root = db.create('Root', {n: 1});
  db.commit();
  const child = peer(`
    const fs = require('fs');
    const fds = fs.readdirSync('/proc/self/fd').map((fd) => {
      try { return fs.readlinkSync('/proc/self/fd/' + fd); } catch { return ''; }
    });
    say(JSON.stringify(fds));
    try {
      vilnor.open(${JSON.stringify(file)});
      say('opened');
    } catch (e) {
      say(e.detail);
    }
    await next();  // once the test has closed the database
    const db = vilnor.open(${JSON.stringify(file)});
    db.root.n += 1;
    db.close();
    say('done');`);
  const fds = JSON.parse(await child.heard());
  assert.ok(fds.length > 0 && !fds.includes(fs.realpathSync(file)), fds.join(' '));
  assert.equal(await child.heard(), `${file}: locked by another process`);
  db.close();
  child.send('go');
  assert.equal(await child.heard(), 'done');
  assert.equal(await child.ended, 0);
  const again = vilnor.open(file);
  assert.equal(again.root.n, 2);
  again.close();
});

test('a database left open is rolled back and closed: when collected, and when its process ends', async () => {
  const file = dbPath('left');
  const run = (code) => new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['--expose-gc', '-e', `
      const vilnor = require('vilnor');
      const file = ${JSON.stringify(file)};
      ${code}`], {stdio: ['ignore', 'inherit', 'inherit'], env: process.env});
    child.on('exit', (status) => (status === 0 ? resolve() : reject(new Error(`exit ${status}`))));
  });
  await run(`
    let db = vilnor.open(file);
    db.root = db.create('Root', {n: 1});
    db.commit();
    db.root.n = 2;
    db.root = db.create('Other', {});
    db = null;
    // The finaliser runs after a collection, once the event loop turns;
    // then the file is free.
    const reopen = (tries) => {
      gc();
      let again;
      try {
        again = vilnor.open(file);
      } catch (e) {
        if (tries > 0) return setImmediate(reopen, tries - 1);
        throw e;
      }
      if (again.root.n !== 1) throw new Error('kept ' + again.root.n);
      again.root.n = 3;
      again.commit();
      again.root.n = 4;  // left pending at exit
    };
    setImmediate(reopen, 20);`);
  const db = vilnor.open(file);
  assert.equal(db.root.n, 3);
  db.close();
  assert.deepStrictEqual(tool('check', file), {status: 0, out: 'ok: 0 problems, 0 warnings\n'});
});
