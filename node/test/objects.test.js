'use strict';
// Objects: fields as properties, references, one wrapper per oid, and the
// persistence rules (a changed object is stored at commit, a rollback
// brings committed values back), also against a model.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fc = require('fast-check');
const vilnor = require('vilnor');
const {dbPath} = require('./helpers');

test('an object reads and writes its fields as properties', () => {
  const db = vilnor.open(dbPath());
  const ada = db.create('Person', {name: 'Ada', born: 1815});
  assert.ok(ada instanceof vilnor.VilnorObject);
  assert.equal(ada.className, 'Person');
  assert.ok(ada.oid >= 4099);
  assert.equal(ada.name, 'Ada');
  ada.died = 1852;
  delete ada.born;
  assert.deepStrictEqual(Object.keys(ada), ['name', 'died']);
  assert.deepStrictEqual({...ada}, {name: 'Ada', died: 1852});
  assert.equal(JSON.stringify(ada), '{"name":"Ada","died":1852}');
  assert.ok('name' in ada && !('born' in ada));
  // Members win over fields of their names; get and set reach those.
  ada.set('oid', 'a field').set('get', 2);
  assert.equal(ada.get('oid'), 'a field');
  assert.equal(typeof ada.oid, 'number');
  assert.equal(ada.get('get'), 2);
  assert.throws(() => (ada.when = new Date()), TypeError);
  assert.throws(() => {
    'use strict';
    ada.oid = 5;
  }, TypeError);
  ada.className = 'Mathematician';
  db.close();
  const again = vilnor.open(db.path);
  const back = again.load(ada.oid);
  assert.equal(back.className, 'Mathematician');
  assert.deepStrictEqual(Object.keys(back), ['name', 'died', 'oid', 'get']);
  assert.deepStrictEqual([back.name, back.died, back.get('oid'), back.get('get')], ['Ada', 1852, 'a field', 2]);
  again.close();
});

test('references come back as the one wrapper of their oid, read on first use', () => {
  const file = dbPath();
  let db = vilnor.open(file);
  const a = db.create('Node', {label: 'a'});
  const b = db.create('Node', {label: 'b', next: a, list: [a, {to: a}], map: new Map([[a, 'key']])});
  a.next = b;  // a cycle of references is fine
  db.root = b;
  db.close();
  db = vilnor.open(file);
  const root = db.root;
  assert.equal(root.label, 'b');
  const first = root.next;
  assert.equal(first.label, 'a');
  assert.equal(first.next, root);
  assert.equal(root.list[0], first);
  assert.equal(root.list[1].to, first);
  assert.equal([...root.map.keys()][0], first);
  assert.equal(db.load(first.oid), first);
  db.close();
});

test('changes are stored at commit and close, and a rollback brings back committed values', () => {
  const file = dbPath();
  let db = vilnor.open(file);
  const book = db.create('Book', {title: 'Notes', year: 1843, tags: ['x']});
  db.root = book;
  db.commit();
  book.year = 1999;
  book.extra = true;
  db.rollback();
  assert.equal(book.year, 1843);
  assert.equal(book.extra, undefined);
  // Mutations inside a value are stored when the object is stored.
  book.tags.push('y');
  db.store(book);
  book.year = 1842;  // no store: commit does it
  db.commit();
  book.pages = 66;   // no commit: close does it
  db.close();
  db = vilnor.open(file);
  assert.deepStrictEqual({...db.root}, {title: 'Notes', year: 1842, tags: ['x', 'y'], pages: 66});
  db.close();
});

test('a rollback ends what the transaction created and brings back what it deleted', () => {
  const db = vilnor.open(dbPath());
  const kept = db.create('Kept', {n: 1});
  db.root = db.create('Root', {kept});
  db.commit();
  const made = db.create('Made', {n: 2});
  const idx = db.createIndex('int');
  db.delete(kept);
  assert.ok(kept.deleted);
  assert.throws(() => kept.n, vilnor.ArgumentError);
  assert.throws(() => db.load(kept.oid), vilnor.ArgumentError);
  db.rollback();
  assert.equal(kept.deleted, false);
  assert.equal(kept.n, 1);
  assert.equal(db.load(kept.oid), kept);
  assert.ok(made.deleted);
  assert.throws(() => made.n, vilnor.ArgumentError);
  assert.ok(idx.dropped);
  assert.throws(() => idx.set(1, kept), vilnor.ArgumentError);
  // A new object may take the oid of one whose creation was rolled back.
  const other = db.create('Other', {});
  assert.ok(made.deleted);
  assert.equal(db.load(other.oid), other);
  db.close();
});

test('after a collection, objects it freed read as gone', () => {
  const db = vilnor.open(dbPath());
  db.root = db.create('Root', {});
  const orphan = db.create('Orphan', {n: 1});
  const oid = orphan.oid;
  db.commit();
  db.gc();
  db.commit();
  assert.ok(orphan.deleted);
  assert.throws(() => orphan.n, vilnor.ArgumentError);
  assert.throws(() => db.load(oid), vilnor.ArgumentError);
  assert.throws(() => (db.root.ref = orphan), vilnor.ArgumentError);
  db.close();
});

test('a compaction commits, shrinks the file and keeps every object', () => {
  const fs = require('fs');
  const file = dbPath();
  const db = vilnor.open(file);
  const kept = [];
  for (let i = 0; i < 300; i++) {
    const o = db.create('Item', {i, pad: 'x'.repeat(2000)});
    if (i % 30 === 0) kept.push(o);
  }
  db.root = db.create('Root', {kept});
  db.commit();
  db.gc();
  db.commit();
  db.root.note = 'pending';  // committed by the compaction
  const before = fs.statSync(file).size;
  const end = db.compact();
  assert.equal(end, fs.statSync(file).size);
  assert.ok(end * 3 < before, `${end} of ${before}`);
  const want = kept.map((o) => [o.oid, o.i]);
  db.close();
  const again = vilnor.open(file);
  assert.equal(again.root.note, 'pending');
  assert.deepEqual(again.root.kept.map((o) => [o.oid, o.i]), want);
  again.close();
  const ro = vilnor.open(file, {readonly: true});
  assert.throws(() => ro.compact(), vilnor.ArgumentError);
  ro.close();
});

test('a collection sees changes not yet stored', () => {
  const db = vilnor.open(dbPath());
  const root = db.create('Root', {});
  db.root = root;
  const child = db.create('Child', {n: 7});
  db.commit();
  root.child = child;  // reachable only through an unstored change
  db.gc();
  db.commit();
  assert.equal(db.root.child.n, 7);
  db.close();
});

// With a threshold the engine collects at the end of whichever change
// allocates past it; at -2**31, the first of each transaction. A link made
// only in JavaScript must count there, and what it freed must read as gone.
test('a collection the threshold starts sees changes not yet stored, and what it freed reads as gone', () => {
  const changes = {
    'create': (db) => db.create('Other', {}),
    'index set': (db) => db.root.byN.set(5, db.root),
    'store': (db) => db.store(db.load(db.root.other.oid)),
    'createIndex': (db) => db.createIndex('string'),
  };
  for (const threshold of [-(2 ** 31)]) {
    for (const [name, change] of Object.entries(changes)) {
      const file = dbPath('threshold');
      let db = vilnor.open(file);
      db.root = db.create('Root', {byN: db.createIndex('int'), other: db.create('Other', {n: 0})});
      db.commit();
      const linked = db.create('Linked', {n: 1});
      const orphan = db.create('Orphan', {n: 2});
      db.commit();  // neither reachable yet
      const seen = orphan.n;
      db.gcThreshold = threshold;
      db.root.linked = linked;  // the only link, not yet stored
      change(db);
      const what = `${name}, threshold ${threshold}`;
      assert.equal(seen, 2);
      assert.equal(orphan.deleted, true, what);
      assert.throws(() => orphan.n, vilnor.ArgumentError, what);
      assert.throws(() => (db.root.orphan = orphan), vilnor.ArgumentError, what);
      assert.equal(linked.deleted, false, what);
      db.close();
      db = vilnor.open(file);
      assert.equal(db.root.linked.n, 1, what);
      db.close();
    }
  }
});

test('transaction() commits when the function returns and rolls back when it throws', () => {
  const db = vilnor.open(dbPath());
  const acct = db.create('Account', {balance: 10});
  db.root = acct;
  db.commit();
  assert.equal(db.transaction(() => {
    acct.balance -= 3;
    return 'done';
  }), 'done');
  assert.throws(() => db.transaction(() => {
    acct.balance -= 100;
    throw new Error('overdrawn');
  }), /overdrawn/);
  assert.equal(acct.balance, 7);
  assert.throws(() => db.transaction(() => db.transaction(() => 1)), /do not nest/);
  assert.throws(() => db.transaction(async () => (acct.balance = 0)), TypeError);
  assert.equal(acct.balance, 7);
  db.close();
});

test('the persistence rules hold against a model', () => {
  const fieldName = fc.constantFrom('a', 'b', 'c');
  const op = fc.oneof(
      fc.record({op: fc.constant('set'), obj: fc.nat(5), field: fieldName, value: fc.integer()}),
      fc.record({op: fc.constant('unset'), obj: fc.nat(5), field: fieldName}),
      fc.record({op: fc.constantFrom('create', 'delete', 'store'), obj: fc.nat(5)}),
      fc.record({op: fc.constantFrom('commit', 'rollback', 'reopen', 'gc')}));
  // With a threshold the engine collects on its own, between any two changes.
  const threshold = fc.constantFrom(0, -(2 ** 31), 4096);
  fc.assert(fc.property(threshold, fc.array(op, {maxLength: 40}), (gcThreshold, ops) => {
    const file = dbPath('model');
    let db = vilnor.open(file);
    db.gcThreshold = gcThreshold;
    // The root keeps every object of the model reachable, by oid in an index.
    const keep = db.createIndex('int');
    db.root = db.create('Root', {keep});
    db.commit();
    let committed = new Map(), working = new Map();  // oid -> fields
    // oid -> the wrapper that stands for it, in the running transaction and
    // at the last commit; a rollback brings back the committed ones.
    let wrappers = new Map(), committedWrappers = new Map();
    let gone = [];  // wrappers that must read as deleted
    const pick = (n) => [...working.keys()][n % Math.max(1, working.size)];
    const keepIndex = () => db.root.keep;
    for (const o of ops) {
      const oid = pick(o.obj ?? 0);
      switch (o.op) {
        case 'set':
          if (oid === undefined) break;
          wrappers.get(oid)[o.field] = o.value;
          working.get(oid)[o.field] = o.value;
          break;
        case 'unset':
          if (oid === undefined) break;
          delete wrappers.get(oid)[o.field];
          delete working.get(oid)[o.field];
          break;
        case 'store':
          if (oid !== undefined) db.store(wrappers.get(oid));
          break;
        case 'create': {
          const w = db.create('Item', {a: o.obj});
          keepIndex().set(w.oid, w);
          wrappers.set(w.oid, w);
          working.set(w.oid, {a: o.obj});
          break;
        }
        case 'delete':
          if (oid === undefined) break;
          keepIndex().delete(oid);
          db.delete(wrappers.get(oid));
          gone.push(wrappers.get(oid));
          wrappers.delete(oid);
          working.delete(oid);
          break;
        case 'commit':
          db.commit();
          committed = structuredClone(working);
          committedWrappers = new Map(wrappers);
          gone = [];  // deleted for good: nothing more to say of them
          break;
        case 'gc':
          db.gc();  // nothing of the model is unreachable
          break;
        case 'rollback': {
          db.rollback();
          const back = new Set(committedWrappers.values());
          gone = [...wrappers.values()].filter((w) => !back.has(w));
          working = structuredClone(committed);
          wrappers = new Map(committedWrappers);
          break;
        }
        case 'reopen':
          db.close();
          committed = structuredClone(working);
          db = vilnor.open(file);
          db.gcThreshold = gcThreshold;
          wrappers = new Map([...working.keys()].map((k) => [k, db.load(k)]));
          committedWrappers = new Map(wrappers);
          gone = [];
          break;
      }
      for (const [k, w] of wrappers) {
        assert.equal(db.load(k), w);
        assert.deepStrictEqual({...w}, working.get(k));
      }
      for (const w of gone) assert.ok(w.deleted, `#${w.oid} reads as deleted`);
    }
    db.close();
  }), {numRuns: 150});
});
