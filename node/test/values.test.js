'use strict';
// Values of every kind through a store, a commit and a reopen.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const vilnor = require('vilnor');
const {dbPath} = require('./helpers');

// Stores the values as fields of one object, reopens, and gives them back.
function roundTrip(values, options = {}) {
  const file = dbPath('values');
  let db = vilnor.open(file, options);
  const fields = {};
  values.forEach((v, i) => (fields[`f${i}`] = v));
  db.root = db.create('Values', fields);
  db.close();
  db = vilnor.open(file, options);
  const back = values.map((_, i) => db.root[`f${i}`]);
  db.close();
  return back;
}

const same = [
  ['null', null],
  ['booleans', true, false],
  ['ints at their limits', 0, -1, 2147483647, -2147483648],
  ['integers of 64 bits that are safe', 2147483648, -2147483649, 2 ** 53 - 1, -(2 ** 53 - 1)],
  ['BigInts beyond 2**53', 2n ** 53n, -(2n ** 53n), 2n ** 63n - 1n, -(2n ** 63n)],
  ['doubles', 1.5, -0, NaN, Infinity, -Infinity, Number.MAX_VALUE, Number.MIN_VALUE, 2 ** 60, -(2 ** 70)],
  ['strings', '', 'plain', 'ünïcödé', '😀 and 𝄞', 'a\0b', 'x'.repeat(100000)],
  ['bytes that are not UTF-8', Buffer.from([0xff, 0xfe, 0]), Buffer.from([0xc0, 0x80]), Buffer.from([0xed, 0xa0, 0x80])],
  ['arrays', [], [1, 'a', [2, [3, []]]], [null, true, 1.25]],
  ['plain objects', {}, {a: 1, b: {c: [null, {d: 'e'}]}}],
  ['maps with keys of any kind', new Map([[1, 'one'], [true, 't'], [null, 'n'], [[1, 2], 'pair'], [2.5, {x: 1}]])],
];

for (const [name, ...values] of same) {
  test(`values come back as they were: ${name}`, () => {
    const back = roundTrip(values);
    back.forEach((v, i) => assert.deepStrictEqual(v, values[i]));
    if (name === 'doubles') assert.ok(Object.is(back[1], -0));
  });
}

test('values change kind where JavaScript has two for one stored kind', () => {
  const cases = [
    [5n, 5],                                     // a 64-bit integer that is safe comes back as a number
    [new Uint8Array([104, 105]), 'hi'],          // bytes that are UTF-8 come back as text
    [Buffer.from('text'), 'text'],
    [new Map([['a', 1], ['b', 2]]), {a: 1, b: 2}],  // a map of string keys as a plain object
    [new Map(), {}],
  ];
  const back = roundTrip(cases.map((c) => c[0]));
  back.forEach((v, i) => assert.deepStrictEqual(v, cases[i][1]));
});

test("strings: 'buffer' gives every stored string as a Buffer, map keys stay text", () => {
  const back = roundTrip(['abc', Buffer.from([0xff]), {k: 'v'}, ['x']], {strings: 'buffer'});
  assert.deepStrictEqual(back, [Buffer.from('abc'), Buffer.from([0xff]), {k: Buffer.from('v')}, [Buffer.from('x')]]);
});

test('a key __proto__ is an own property, not the prototype', () => {
  const value = JSON.parse('{"__proto__": {"polluted": true}, "a": 1}');
  const [back] = roundTrip([value]);
  assert.equal(Object.getPrototypeOf(back), Object.prototype);
  assert.deepStrictEqual(Object.keys(back), ['__proto__', 'a']);
  assert.equal(({}).polluted, undefined);
});

test('values nest to any depth, and large ones cross as a whole', () => {
  let deep = 'bottom';
  for (let i = 0; i < 100000; i++) deep = i % 2 ? [deep] : {k: deep};
  const big = Array.from({length: 300000}, (_, i) => (i % 3 ? i : `s${i}`));
  const blob = Buffer.alloc(5 << 20, 0xab);
  const [deepBack, bigBack, blobBack] = roundTrip([deep, big, blob]);
  let v = deepBack, depth = 0;
  while (typeof v !== 'string') {
    v = Array.isArray(v) ? v[0] : v.k;
    depth++;
  }
  assert.equal(depth, 100000);
  assert.equal(v, 'bottom');
  assert.deepStrictEqual(bigBack, big);
  assert.ok(blob.equals(blobBack));
});

test('values that cannot be stored are refused, and nothing is stored', () => {
  const db = vilnor.open(dbPath('refused'));
  const cyclic = [1];
  cyclic.push(cyclic);
  let deepCycle = {};
  const top = deepCycle;
  for (let i = 0; i < 100; i++) deepCycle = deepCycle.next = {};
  deepCycle.next = top;
  const refused = [
    [undefined, TypeError], [() => 1, TypeError], [Symbol('s'), TypeError], [new Date(), TypeError],
    [new Set([1]), TypeError], [new (class Point {})(), TypeError], [[1, undefined], TypeError],
    [[, 1], TypeError], [{a: undefined}, TypeError], [[new Date()], TypeError], [2n ** 63n, RangeError],
    [-(2n ** 63n) - 1n, RangeError], [cyclic, TypeError], [top, TypeError],
  ];
  for (const [value, type] of refused) {
    assert.throws(() => db.create('Bad', {value}), type, String(value));
  }
  assert.throws(() => db.create('Bad', {'a\0b': 1}), TypeError);
  assert.throws(() => db.create('Bad\0', {}), TypeError);
  assert.throws(() => db.create(42, {}), TypeError);
  assert.throws(() => db.create('Bad', [1, 2]), TypeError);
  db.commit();
  // No object was made by a refused create: the next gets the first oid.
  assert.equal(db.create('Good', {}).oid, 4099);
  db.close();
});
