'use strict';
// Opens beside other opens: read-only databases, readers in two processes
// at once, and opens that wait for a lock another process holds.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const vilnor = require('vilnor');
const {dbPath, digest, peer, tool} = require('./helpers');

const readOnly = (e) => e instanceof vilnor.ArgumentError && e.code === 4 && e.message === 'Database is opened read-only';

// A database of a root with fields, a list and an index of two items.
function makeDatabase(name) {
  const file = dbPath(name);
  const db = vilnor.open(file);
  const byName = db.createIndex('string');
  const items = ['one', 'two'].map((name) => db.create('Item', {name}));
  for (const item of items) byName.set(item.name, item);
  db.root = db.create('Root', {n: 1, title: 'kept', items, byName});
  db.close();
  return file;
}

test('a read-only database reads, refuses every change, and leaves the file as it was', () => {
  const file = makeDatabase('readonly');
  const before = digest(file);
  const db = vilnor.open(file, {readonly: true});
  assert.equal(db.readonly, true);
  const root = db.root;
  const item = root.items[0];
  const changes = [
    () => (root.n = 2), () => root.set('title', 'changed'), () => delete root.title, () => (root.className = 'Other'),
    () => (root.extra = 1), () => db.create('Item', {}), () => db.store(root), () => db.delete(item),
    () => (db.root = item), () => db.createIndex('int'), () => root.byName.set('three', item),
    () => root.byName.add('three', item), () => root.byName.delete('one'), () => root.byName.clear(),
    () => root.byName.drop(), () => db.gc(), () => db.transaction(() => (item.name = 'changed')),
  ];
  for (const change of changes) assert.throws(change, readOnly, change.toString());
  // What was refused did not change what the objects hold.
  assert.deepStrictEqual([root.className, root.n, root.title, 'extra' in root, item.name, item.deleted],
                         ['Root', 1, 'kept', false, 'one', false]);
  assert.deepStrictEqual([...root.byName].map(([k, o]) => [k, o.name]), [['one', 'one'], ['two', 'two']]);
  // Ending a transaction and settings that change nothing stored are allowed.
  db.commit();
  db.rollback();
  db.gcThreshold = 1 << 20;
  db.commitFlushes = 2;
  assert.equal(db.root.items[1].name, 'two');
  db.close();
  assert.equal(digest(file), before);
  assert.deepStrictEqual(tool('check', file), {status: 0, out: 'ok: 0 problems, 0 warnings\n'});
});

test('two processes read a database at once, and no writer opens beside them', async () => {
  const file = makeDatabase('readers');
  const other = peer(`
    const db = vilnor.open(${JSON.stringify(file)}, {readonly: true});
    say(db.root.title);
    await next();  // until the test is done with its own open
    say(db.root.items.map((item) => item.name).join(' '));
    db.close();`);
  assert.equal(await other.heard(), 'kept');
  const db = vilnor.open(file, {readonly: true});
  assert.equal(db.root.title, 'kept');
  for (const timeout of [0, 50]) {
    const reason = timeout === 0 ? 'locked by another process' : 'timed out waiting for the lock held by another process';
    assert.throws(() => vilnor.open(file, {timeout}), (e) => e instanceof vilnor.OpenError && e.detail === `${file}: ${reason}`);
  }
  other.send('go');
  assert.equal(await other.heard(), 'one two');
  assert.equal(await other.ended, 0);
  assert.throws(() => vilnor.open(file), vilnor.OpenError);  // this process's reader is still open
  db.close();
  vilnor.open(file).close();
});

test('an open waits for a writer in another process to close, or times out', async () => {
  const file = makeDatabase('waiting');
  const writer = peer(`
    const db = vilnor.open(${JSON.stringify(file)});
    db.root.n = 2;
    db.commit();
    say('committed');
    await next();
    // Closed a little later, with one more change that the close commits.
    await new Promise((resolve) => setTimeout(resolve, 200));
    db.root.n = 3;
    db.close();`);
  assert.equal(await writer.heard(), 'committed');
  for (const readonly of [false, true]) {
    assert.throws(() => vilnor.open(file, {readonly, timeout: 100}), (e) => {
      assert.ok(e instanceof vilnor.OpenError);
      assert.equal(e.message, `Failed to create database file: ${file}: timed out waiting for the lock held by another process`);
      return true;
    });
  }
  writer.send('close soon');
  // Waits (this thread is blocked meanwhile) until the writer has closed.
  const db = vilnor.open(file, {timeout: 60000});
  assert.equal(db.root.n, 3);
  db.close();
  assert.equal(await writer.ended, 0);
  const reader = vilnor.open(file, {readonly: true, timeout: 60000});
  assert.equal(reader.root.n, 3);
  reader.close();
});

test('a shared reader reads the last commit beside a writer and refresh moves it on', () => {
  const file = makeDatabase('shared');
  const w = vilnor.open(file, {shared: true});
  const r = vilnor.open(file, {readonly: true, shared: true});
  assert.throws(() => vilnor.open(file, {readonly: true}), vilnor.OpenError);
  w.root.n = 2;
  w.store(w.root);
  assert.equal(r.root.n, 1);
  assert.equal(r.refresh(), false);
  w.commit(); // the idle reader is left behind, and evicted
  assert.equal(r.transaction(() => r.root.n), 2);
  assert.equal(r.refresh(), false);
  w.close();
  r.close();
});
