'use strict';
// Indices of every key type against a model, walks through changes, and
// the keys each type refuses.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fc = require('fast-check');
const vilnor = require('vilnor');
const {dbPath} = require('./helpers');

const bytes = (s) => (typeof s === 'string' ? Buffer.from(s) : s);
// Key orders as the engine has them.
const compare = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
const order = {
  int: compare,
  long: (a, b) => compare(BigInt(a), BigInt(b)),
  double: compare,
  boolean: (a, b) => Number(a) - Number(b),
  string: (a, b) => Buffer.compare(bytes(a), bytes(b)),
};
// Keys as the index gives them back.
const back = {
  int: (k) => k,
  long: (k) => (Number.isSafeInteger(Number(k)) && BigInt(Number(k)) === BigInt(k) ? Number(k) : BigInt(k)),
  double: (k) => k,
  boolean: (k) => k,
  string: (k) => k,
};
const keys = {
  int: fc.oneof(fc.integer({min: -5, max: 5}), fc.constantFrom(-2147483648, 2147483647)),
  long: fc.oneof(fc.integer({min: -5, max: 5}), fc.constantFrom(2 ** 53 - 1, 2n ** 62n, -(2n ** 63n), 2n ** 63n - 1n)),
  double: fc.oneof(fc.integer({min: -3, max: 3}).map((i) => i / 2),
                   fc.constantFrom(-Infinity, Infinity, -0, Number.MIN_VALUE)),
  boolean: fc.boolean(),
  string: fc.oneof(fc.constantFrom('', 'a', 'ab', 'b', 'é', 'z'.repeat(2040)), fc.string({maxLength: 3})),
};

function modelRun(keyType, unique, ops) {
  const file = dbPath(`idx-${keyType}`);
  const db = vilnor.open(file);
  const items = Array.from({length: 4}, (_, i) => db.create('Item', {i}));
  const idx = db.createIndex(keyType, {unique});
  db.root = db.create('Root', {idx, items});
  db.commit();
  const cmp = keyType === 'object' ? (a, b) => a.oid - b.oid : order[keyType];
  const toKey = keyType === 'object' ? (k) => items[k] : (k) => k;
  const norm = keyType === 'object' ? (k) => k : back[keyType];
  let seq = 0;
  let model = [], committed = [];  // [key, item, seq], sorted as the index is
  const sort = (m) => m.sort((x, y) => cmp(x[0], y[0]) || y[2] - x[2]);
  const find = (k) => model.findIndex((e) => cmp(e[0], k) === 0);
  for (const o of ops) {
    const key = toKey(o.key), item = items[o.item];
    switch (o.op) {
      case 'set':
      case 'add': {
        const at = find(key);
        if (unique && at >= 0) {
          if (o.op === 'set') model[at][1] = item;
          assert.equal(o.op === 'set' ? idx.set(key, item) : idx.add(key, item), o.op === 'set' ? idx : false);
        } else {
          model.push([key, item, seq++]);
          sort(model);
          assert.equal(o.op === 'set' ? idx.set(key, item) : idx.add(key, item), o.op === 'set' ? idx : true);
        }
        break;
      }
      case 'delete': {
        const named = !unique || o.named;
        const at = model.findIndex((e) => cmp(e[0], key) === 0 && (!named || e[1] === item));
        if (at >= 0) model.splice(at, 1);
        assert.equal(named ? idx.delete(key, item) : idx.delete(key), at >= 0);
        break;
      }
      case 'get': {
        const at = find(key);
        assert.equal(idx.get(key), at >= 0 ? model[at][1] : undefined);
        assert.equal(idx.has(key), at >= 0);
        break;
      }
      case 'range': {
        const lo = o.lo === undefined ? undefined : toKey(o.lo), hi = o.hi === undefined ? undefined : toKey(o.hi);
        const bounds = {reverse: o.reverse};
        if (lo !== undefined) bounds[o.loIn ? 'gte' : 'gt'] = lo;
        if (hi !== undefined) bounds[o.hiIn ? 'lte' : 'lt'] = hi;
        let want = model.filter((e) => (lo === undefined || (o.loIn ? cmp(e[0], lo) >= 0 : cmp(e[0], lo) > 0)) &&
                                      (hi === undefined || (o.hiIn ? cmp(e[0], hi) <= 0 : cmp(e[0], hi) < 0)));
        if (o.reverse) want = want.reverse();
        const got = [...idx.range(bounds)];
        assert.deepStrictEqual(got.map((e) => [e[0], e[1].oid]), want.map((e) => [norm(e[0]), e[1].oid]));
        break;
      }
      case 'commit':
        db.commit();
        committed = model.map((e) => e.slice());  // a set changes an entry in place
        break;
      case 'rollback':
        db.rollback();
        model = committed.map((e) => e.slice());
        break;
      case 'clear':
        idx.clear();
        model = [];
        break;
    }
  }
  assert.equal(idx.size, model.length);
  db.close();
}

for (const keyType of ['int', 'long', 'double', 'boolean', 'string', 'object']) {
  for (const unique of [true, false]) {
    test(`an index of ${keyType} keys (${unique ? 'unique' : 'equal keys allowed'}) works as its model`, () => {
      const key = keyType === 'object' ? fc.nat(3) : keys[keyType];
      const op = fc.oneof(
          {weight: 6, arbitrary: fc.record({op: fc.constantFrom('set', 'add'), key, item: fc.nat(3)})},
          {weight: 2, arbitrary: fc.record({op: fc.constant('delete'), key, item: fc.nat(3), named: fc.boolean()})},
          {weight: 2, arbitrary: fc.record({op: fc.constant('get'), key, item: fc.constant(0)})},
          {weight: 2, arbitrary: fc.record({op: fc.constant('range'), key: fc.constant(undefined), item: fc.constant(0),
                                            lo: fc.option(key, {nil: undefined}), hi: fc.option(key, {nil: undefined}),
                                            loIn: fc.boolean(), hiIn: fc.boolean(), reverse: fc.boolean()})},
          {weight: 1, arbitrary: fc.record({op: fc.constantFrom('commit', 'rollback', 'clear'),
                                            key: fc.constant(undefined), item: fc.constant(0)})});
      fc.assert(fc.property(fc.array(op, {maxLength: 60}), (ops) => modelRun(keyType, unique, ops)), {numRuns: 60});
    });
  }
}

test('a walk goes on through changes and commits, seeing what is there when it gets there', () => {
  const db = vilnor.open(dbPath());
  const idx = db.createIndex('int', {unique: false});
  const item = db.create('Item', {});
  db.root = db.create('Root', {idx, item});
  for (let k = 0; k < 3000; k += 10) idx.add(k, item);
  idx.add(500, db.create('Item', {second: true}));
  db.commit();
  const seen = [];
  for (const [k] of idx.range({gte: 0})) {
    seen.push(k);
    if (k === 500 && seen.filter((x) => x === 500).length === 1) {
      idx.delete(510, item);     // ahead: not seen
      idx.add(505, item);        // ahead: seen
      idx.add(5, item);          // behind: not seen
      db.commit();
    }
    if (k === 2000) db.rollback();  // drops nothing: all committed
  }
  const want = [];
  for (let k = 0; k < 3000; k += 10) {
    if (k === 510) continue;
    want.push(k);
    if (k === 500) want.push(500, 505);
  }
  assert.deepStrictEqual(seen, want);
  db.close();
});

test('a walk ends with its index or its database', () => {
  const db = vilnor.open(dbPath());
  const idx = db.createIndex('string');
  db.root = db.create('Root', {idx});
  for (const k of ['a', 'b', 'c']) idx.set(k, db.root);
  const walk = idx.range();
  assert.equal(walk.next().value[0], 'a');
  idx.drop();
  assert.throws(() => walk.next(), vilnor.ArgumentError);
  db.rollback();
  assert.equal(idx.dropped, true);  // created in the transaction that was rolled back
  const kept = db.createIndex('string');
  db.root = db.create('Root', {kept});
  kept.set('x', db.root);
  const open = kept.range();
  open.next();
  db.close();
  assert.throws(() => open.next(), vilnor.NotOpenError);
  assert.throws(() => kept.get('x'), vilnor.NotOpenError);
});

test('each key type refuses keys it cannot take', () => {
  const db = vilnor.open(dbPath());
  const obj = db.create('Item', {});
  const refused = {
    int: [[1.5, RangeError], [2 ** 31, RangeError], ['1', TypeError], [1n, TypeError]],
    long: [[2n ** 63n, RangeError], [0.5, RangeError], ['1', TypeError]],
    double: [[NaN, vilnor.ArgumentError], ['1', TypeError], [1n, TypeError]],
    boolean: [[1, TypeError], [null, TypeError]],
    string: [['x'.repeat(2041), vilnor.ArgumentError], [5, TypeError], [new Uint16Array(2), TypeError]],
    object: [[5, TypeError], [{}, TypeError]],
  };
  for (const [keyType, cases] of Object.entries(refused)) {
    const idx = db.createIndex(keyType);
    for (const [key, error] of cases) assert.throws(() => idx.set(key, obj), error, `${keyType} ${String(key)}`);
    const good = {int: 1, long: 1, double: 1, boolean: true, string: 'k', object: obj}[keyType];
    assert.throws(() => idx.set(good, 'not an object'), TypeError);
    assert.throws(() => idx.set(good, null), TypeError);
    assert.equal(idx.size, 0);
  }
  const multi = db.createIndex('int', {unique: false});
  multi.add(1, obj);
  assert.throws(() => multi.delete(1), vilnor.ArgumentError);
  assert.throws(() => db.createIndex('float'), TypeError);
  db.close();
});

test('an index kept in a field comes back as an Index', () => {
  const file = dbPath();
  let db = vilnor.open(file);
  const byName = db.createIndex('string');
  const ada = db.create('Person', {name: 'Ada'});
  byName.set('Ada', ada).set(Buffer.from([0xff]), ada);
  db.root = db.create('Root', {byName});
  db.close();
  db = vilnor.open(file);
  const idx = db.root.byName;
  assert.ok(idx instanceof vilnor.Index);
  assert.deepStrictEqual([idx.keyType, idx.unique, idx.size], ['string', true, 2]);
  assert.equal(idx.get('Ada').name, 'Ada');
  assert.deepStrictEqual([...idx].map(([k]) => k), ['Ada', Buffer.from([0xff])]);
  assert.equal(db.load(idx.oid), idx);
  db.close();
});
