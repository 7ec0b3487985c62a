'use strict';
// Errors: the engine's classes as VilnorError subclasses, failed opens, a
// closed database, and arguments of the wrong kind.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vilnor = require('vilnor');
const {root, dbPath} = require('./helpers');

test('each error class has its engine class as code', () => {
  const classes = [[vilnor.NotOpenError, 1], [vilnor.OpenError, 2], [vilnor.StorageError, 3],
                   [vilnor.ArgumentError, 4], [vilnor.FullError, 5]];
  const db = vilnor.open(dbPath());
  db.close();
  for (const [E, code] of classes) {
    const e = new E('message', code);
    assert.ok(e instanceof vilnor.VilnorError && e instanceof Error);
    assert.equal(e.name, E.name);
  }
  assert.throws(() => db.commit(), (e) => e instanceof vilnor.NotOpenError && e.code === 1 &&
                                         e.message === 'Database is closed');
});

test('a database that cannot be opened raises OpenError with the reason', () => {
  const held = dbPath();
  const db = vilnor.open(held);
  const dir = path.join(root, 'a-folder');
  fs.mkdirSync(dir);
  const text = path.join(root, 'notes.txt');
  fs.writeFileSync(text, 'a text file, not a database: it must not be overwritten\n');
  const cannot = 'Failed to create database file';
  const cases = [
    [dir, {}, cannot, `${dir}: is a directory`],
    [path.join(root, 'no-such-folder', 'x.vdb'), {}, cannot, `${path.join(root, 'no-such-folder', 'x.vdb')}: no such folder`],
    [held, {}, cannot, `${held}: locked by another process`],
    [held, {readonly: true}, cannot, `${held}: locked by another process`],
    [path.join(root, 'missing.vdb'), {readonly: true}, cannot, `${path.join(root, 'missing.vdb')}: no such file`],
    ['/dev/null', {}, cannot, '/dev/null: is not a regular file'],
    [text, {}, 'Database file was corrupted: invalid root index', undefined],
  ];
  for (const [bad, options, message, detail] of cases) {
    assert.throws(() => vilnor.open(bad, options), (e) => {
      assert.ok(e instanceof vilnor.OpenError);
      assert.deepStrictEqual([e.code, e.message, e.detail], [2, detail ? `${message}: ${detail}` : message, detail]);
      return true;
    }, bad);
  }
  assert.equal(fs.existsSync(path.join(root, 'missing.vdb')), false);
  assert.match(fs.readFileSync(text, 'utf8'), /^a text file/);
  db.close();
  vilnor.open(held).close();  // the lock went with the close
});

test('a closed database, its objects, indices and walks raise NotOpenError', () => {
  const db = vilnor.open(dbPath());
  const obj = db.create('Item', {n: 1});
  const idx = db.createIndex('int');
  idx.set(1, obj);
  db.root = obj;
  const walk = idx.range();
  db.close();
  db.close();  // again: nothing
  assert.equal(db.closed, true);
  const uses = [
    () => db.commit(), () => db.rollback(), () => db.root, () => (db.root = null), () => db.create('X', {}),
    () => db.load(obj.oid), () => db.store(obj), () => db.delete(obj), () => db.createIndex('int'), () => db.gc(),
    () => (db.gcThreshold = 1), () => db.transaction(() => 1), () => obj.n, () => (obj.n = 2), () => obj.className,
    () => idx.get(1), () => idx.set(2, obj), () => idx.size, () => [...idx], () => walk.next(), () => idx.drop(),
  ];
  for (const use of uses) assert.throws(use, vilnor.NotOpenError, use.toString());
});

test('arguments of the wrong kind raise TypeError or RangeError', () => {
  const db = vilnor.open(dbPath());
  const other = vilnor.open(dbPath());
  const foreign = other.create('Foreign', {});
  const obj = db.create('Item', {});
  const cases = [
    [() => vilnor.open(42), TypeError], [() => vilnor.open(dbPath(), {poolSize: -1}), RangeError],
    [() => vilnor.open(dbPath(), {strings: 'latin1'}), TypeError], [() => vilnor.open('a\0b'), TypeError],
    [() => db.load(-1), RangeError], [() => db.load(1.5), RangeError], [() => db.load('4099'), RangeError],
    [() => db.load(0), vilnor.ArgumentError], [() => db.load(999999), vilnor.ArgumentError],
    [() => db.store({}), TypeError], [() => db.store(foreign), TypeError], [() => db.delete(null), TypeError],
    [() => (obj.ref = foreign), vilnor.ArgumentError], [() => (db.root = foreign), vilnor.ArgumentError],
    [() => (db.root = {}), TypeError], [() => (db.gcThreshold = -(2 ** 31) - 1), RangeError],
    [() => (db.gcThreshold = 2 ** 31), RangeError], [() => (db.gcThreshold = 0.5), RangeError],
    [() => db.transaction(5), TypeError],
    [() => (obj.className = 5), TypeError], [() => db.createIndex('int').range({gt: 1, gte: 1}), TypeError],
    [() => (db.commitFlushes = 3), RangeError], [() => vilnor.open(dbPath(), {commitFlushes: 0}), RangeError],
    [() => vilnor.open(dbPath(), {readonly: 1}), TypeError], [() => vilnor.open(dbPath(), {timeout: -1}), RangeError],
    [() => vilnor.open(dbPath(), {timeout: 2.5}), RangeError], [() => vilnor.open(dbPath(), {timeout: 2 ** 32}), RangeError],
  ];
  for (const [call, error] of cases) assert.throws(call, error, call.toString());
  for (const bytes of [1 << 20, -1, -(2 ** 31), 2 ** 31 - 1, 0]) {
    db.gcThreshold = bytes;
    assert.equal(db.gcThreshold, bytes);
  }
  db.close();
  other.close();
});
