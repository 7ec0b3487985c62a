'use strict';
// make bench-node: vilnor from Node.js against the stores a Node user would
// pick, from the npm registry: lmdb (lmdb-js), better-sqlite3 (WAL,
// synchronous=FULL) and classic-level (LevelDB, sync writes), durable
// commits for all. Records are small objects: {name, n, tags}.
//
//   node bench/node_bench.js -n 200000 --repeat 3 --dir DIR --peers DIR/node_modules
//
// A peer that is not installed is left out and said so. Rates are per
// second, the best of the rounds; the last column is vilnor / the fastest
// peer.

const fs = require('fs');
const path = require('path');
const vilnor = require('vilnor');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : dflt;
};
const N = Number(opt('-n', 200000));
const REPEAT = Number(opt('--repeat', 3));
const TXNS = Number(opt('--txns', Math.min(2000, N)));
const DIR = path.resolve(opt('--dir', 'node-bench'));
const PEERS = opt('--peers', null);
fs.mkdirSync(DIR, {recursive: true});

function peer(name) {
  try {
    return require(PEERS ? require.resolve(name, {paths: [PEERS]}) : name);
  } catch (e) {
    return null;
  }
}

function fresh(name) {
  const p = path.join(DIR, name);
  fs.rmSync(p, {recursive: true, force: true});
  for (const suffix of ['-wal', '-shm']) fs.rmSync(p + suffix, {force: true});
  return p;
}

// A fixed shuffle of 0..n-1, the same for every store.
function shuffled(n) {
  const a = Array.from({length: n}, (_, i) => i);
  let seed = 12345;
  for (let i = n - 1; i > 0; i--) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const j = seed % (i + 1);
    [a[i], a[j]] = [a[j], a[i]];
  }
  return a;
}
const order = shuffled(N);
const record = (i) => ({name: `name${i}`, n: i, tags: [i, 'x']});

// Each store: setup() -> state; workloads take the state; close(state).
const stores = {};

stores.vilnor = {
  open(file) {
    return {db: vilnor.open(file, {poolSize: 64 << 20}), file};
  },
  reopen(s) {
    s.db.close();
    s.db = vilnor.open(s.file, {poolSize: 64 << 20});
  },
  close(s) {
    s.db.close();
  },
  store(s) {
    const oids = new Array(N);
    for (let i = 0; i < N; i++) oids[i] = s.db.create('Rec', record(i)).oid;
    s.db.commit();
    s.oids = oids;
  },
  load(s) {
    let sum = 0;
    for (const i of order) sum += s.db.load(s.oids[i]).n;
    return sum;
  },
  indexInsert(s) {
    const idx = s.db.createIndex('int');
    s.db.root = s.db.create('Root', {idx});
    const target = s.db.create('Target', {});
    for (const i of order) idx.set(i, target);
    s.db.commit();
    s.idx = idx;
  },
  lookup(s) {
    let found = 0;
    for (const i of order) if (s.idx.get(i) !== undefined) found++;
    return found;
  },
  scan(s) {
    let n = 0;
    for (const [k] of s.idx) n += k >= 0 ? 1 : 0;
    return n;
  },
  transactions(s) {
    const obj = s.db.create('Counter', {n: 0});
    s.db.commit();
    for (let t = 0; t < TXNS; t++) {
      obj.n = t;
      s.db.commit();
    }
  },
};

const lmdb = peer('lmdb');
if (lmdb) {
  stores.lmdb = {
    open(file) {
      const env = lmdb.open({path: file});
      return {env, db: env, idx: env.openDB('idx', {keyEncoding: 'uint32'}), file};
    },
    reopen(s) {
      s.env.close();
      Object.assign(s, this.open(s.file));
    },
    close(s) {
      s.env.close();
    },
    store(s) {
      s.db.transactionSync(() => {
        for (let i = 0; i < N; i++) s.db.putSync(i, record(i));
      });
    },
    load(s) {
      let sum = 0;
      for (const i of order) sum += s.db.get(i).n;
      return sum;
    },
    indexInsert(s) {
      s.idx.transactionSync(() => {
        for (const i of order) s.idx.putSync(i, 1);
      });
    },
    lookup(s) {
      let found = 0;
      for (const i of order) if (s.idx.get(i) !== undefined) found++;
      return found;
    },
    scan(s) {
      let n = 0;
      for (const {key} of s.idx.getRange()) n += key >= 0 ? 1 : 0;
      return n;
    },
    transactions(s) {
      for (let t = 0; t < TXNS; t++) s.db.putSync('counter', {n: t});
    },
  };
}

const Sqlite = peer('better-sqlite3');
if (Sqlite) {
  stores['better-sqlite3'] = {
    open(file) {
      const db = new Sqlite(file);
      db.pragma('journal_mode = WAL');
      db.pragma('synchronous = FULL');
      db.pragma('cache_size = -65536');
      db.exec('CREATE TABLE IF NOT EXISTS rec (id INTEGER PRIMARY KEY, v TEXT)');
      db.exec('CREATE TABLE IF NOT EXISTS idx (k INTEGER PRIMARY KEY, oid INTEGER)');
      return {db, file, get: db.prepare('SELECT v FROM rec WHERE id = ?').pluck(),
              find: db.prepare('SELECT oid FROM idx WHERE k = ?').pluck()};
    },
    reopen(s) {
      s.db.close();
      Object.assign(s, this.open(s.file));
    },
    close(s) {
      s.db.close();
    },
    store(s) {
      const put = s.db.prepare('INSERT INTO rec (id, v) VALUES (?, ?)');
      s.db.transaction(() => {
        for (let i = 0; i < N; i++) put.run(i, JSON.stringify(record(i)));
      })();
    },
    load(s) {
      let sum = 0;
      for (const i of order) sum += JSON.parse(s.get.get(i)).n;
      return sum;
    },
    indexInsert(s) {
      const put = s.db.prepare('INSERT INTO idx (k, oid) VALUES (?, 1)');
      s.db.transaction(() => {
        for (const i of order) put.run(i);
      })();
    },
    lookup(s) {
      let found = 0;
      for (const i of order) if (s.find.get(i) !== undefined) found++;
      return found;
    },
    scan(s) {
      let n = 0;
      for (const k of s.db.prepare('SELECT k FROM idx ORDER BY k').pluck().iterate()) n += k >= 0 ? 1 : 0;
      return n;
    },
    transactions(s) {
      s.db.exec('CREATE TABLE IF NOT EXISTS counter (id INTEGER PRIMARY KEY, n INTEGER)');
      s.db.exec('INSERT OR REPLACE INTO counter VALUES (1, 0)');
      const up = s.db.prepare('UPDATE counter SET n = ? WHERE id = 1');
      for (let t = 0; t < TXNS; t++) up.run(t);
    },
  };
}

// classic-level writes are asynchronous only; its reads have getSync.
const level = peer('classic-level');
const levelStore = level && {
  async open(file) {
    const db = new level.ClassicLevel(file, {valueEncoding: 'json'});
    await db.open();
    return {db, file, idx: db.sublevel('idx', {keyEncoding: 'buffer', valueEncoding: 'json'})};
  },
  async reopen(s) {
    await s.db.close();
    Object.assign(s, await this.open(s.file));
  },
  async close(s) {
    await s.db.close();
  },
  async store(s) {
    const ops = [];
    for (let i = 0; i < N; i++) ops.push({type: 'put', key: String(i), value: record(i)});
    await s.db.batch(ops, {sync: true});
  },
  load(s) {
    let sum = 0;
    for (const i of order) sum += s.db.getSync(String(i)).n;
    return sum;
  },
  async indexInsert(s) {
    const ops = [];
    for (const i of order) ops.push({type: 'put', key: intKey(i), value: 1});
    await s.idx.batch(ops, {sync: true});
  },
  lookup(s) {
    let found = 0;
    for (const i of order) if (s.idx.getSync(intKey(i)) !== undefined) found++;
    return found;
  },
  async scan(s) {
    let n = 0;
    for await (const k of s.idx.keys()) n += k.length === 4 ? 1 : 0;
    return n;
  },
  async transactions(s) {
    for (let t = 0; t < TXNS; t++) await s.db.put('counter', {n: t}, {sync: true});
  },
};
function intKey(i) {
  const b = Buffer.allocUnsafe(4);
  b.writeUInt32BE(i);
  return b;
}

const workloads = [
  ['store N, one commit', 'store', N],
  ['load random, reopened', 'load', N],
  ['int index insert+commit', 'indexInsert', N],
  ['int index lookup', 'lookup', N],
  ['int index scan', 'scan', N],
  ['small transactions', 'transactions', TXNS],
];

async function timeAsync(fn) {
  const t = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - t) / 1e9;
}

async function round(name, store) {
  const file = fresh(`${name}.db`);
  const s = await store.open(file);
  const seconds = {};
  for (const [, w] of workloads) {
    if (w === 'load') await store.reopen(s);
    seconds[w] = await timeAsync(() => store[w](s));
  }
  await store.close(s);
  return seconds;
}

function rate(n) {
  if (n >= 1e6) return `${(n / 1e6).toFixed(2)} M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)} k`;
  return n.toFixed(0);
}

async function main() {
  const all = {...stores};
  if (levelStore) all['classic-level'] = levelStore;
  const names = Object.keys(all);
  const missing = ['lmdb', 'better-sqlite3', 'classic-level'].filter((p) => !names.includes(p));
  const best = {};
  for (let r = 0; r < REPEAT; r++) {
    // Alternate the order of the stores between rounds.
    const roundOrder = r % 2 ? [...names].reverse() : names;
    for (const name of roundOrder) {
      const seconds = await round(name, all[name]);
      best[name] = best[name] || {};
      for (const [w, t] of Object.entries(seconds)) best[name][w] = Math.min(best[name][w] ?? Infinity, t);
    }
  }
  const versions = names.filter((n) => n !== 'vilnor').map((n) => {
    const main = require.resolve(n, PEERS ? {paths: [PEERS]} : undefined);
    let dir = path.dirname(main);
    while (!fs.existsSync(path.join(dir, 'package.json'))) dir = path.dirname(dir);
    return `${n} ${JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version}`;
  });
  console.log(`N = ${N}, ${TXNS} small transactions, best of ${REPEAT}; node ${process.version}; ${versions.join(', ')}`);
  if (missing.length) console.log(`not installed, left out: ${missing.join(', ')}`);
  const peers = names.filter((n) => n !== 'vilnor');
  const head = ['workload'.padEnd(28), ...names.map((n) => n.padStart(15)), '  vilnor/fastest peer'];
  console.log(head.join(''));
  for (const [label, w, count] of workloads) {
    const rates = Object.fromEntries(names.map((n) => [n, count / best[n][w]]));
    const fastest = Math.max(...peers.map((p) => rates[p]));
    const cells = names.map((n) => rate(rates[n]).padStart(15));
    console.log([label.padEnd(28), ...cells, peers.length ? `  ${(rates.vilnor / fastest).toFixed(2)}x` : ''].join(''));
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
