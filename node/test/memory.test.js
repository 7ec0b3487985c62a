'use strict';
// A million mixed operations on a database that keeps its size: resident
// memory stays flat once warm (wrappers, walks and names are all let go).
// The first 300 000 warm up: the JavaScript heap settles its size there.
// Each sample follows a full collection, so that what is measured is what
// is still held, not how far the collector has got; a leak grows in every
// stretch, so the last half million must not grow.
const {test} = require('node:test');
const v8 = require('node:v8');
const vm = require('node:vm');
const assert = require('node:assert/strict');
const vilnor = require('vilnor');
const {dbPath} = require('./helpers');

const underSanitizer = process.env.VILNOR_TEST_PROFILE === 'sanitizer';

test('memory stays flat over a million operations', {skip: underSanitizer && 'resident memory is the sanitizer\'s'}, () => {
  const db = vilnor.open(dbPath('memory'));
  const byName = db.createIndex('string');
  const items = [];
  for (let i = 0; i < 1000; i++) items.push(db.create('Item', {i, name: `item${i}`, tags: [i, 'x']}));
  db.root = db.create('Root', {byName, items});
  db.commit();
  v8.setFlagsFromString('--expose-gc');
  const collect = vm.runInNewContext('gc');
  const sample = () => {
    collect();
    return process.memoryUsage().rss;
  };
  const rss = [];
  for (let op = 0; op < 1300000; op++) {
    const k = op % 1000;
    switch (op % 6) {
      case 0: db.load(items[k].oid).i += 1; break;
      case 1: byName.set(`k${k}`, items[k]); break;
      case 2: byName.get(`k${(k * 7) % 1000}`); break;
      case 3: db.delete(db.create('Passing', {op, text: 'y'.repeat(k)})); break;
      case 4: for (const entry of byName.range({gte: `k${k}`, lt: `k${k}~`})) entry[1].i; break;
      case 5: byName.range({gte: 'k'}).next(); break;  // a walk left unfinished
    }
    if (op % 1000 === 999) db.commit();
    if (op % 1000 === 500 && op % 3 === 0) db.rollback();
    if (op === 299999 || op === 799999 || op === 1299999) rss.push(sample());
  }
  db.close();
  const mib = (bytes) => (bytes / 1048576).toFixed(1);
  const grown = rss[2] - rss[1];
  assert.ok(grown < 8 * 1048576,
            `resident memory grew by ${mib(rss[1] - rss[0])} MiB, then by ${mib(grown)} MiB over half a million operations`);
});
