'use strict';
// vilnor for Node.js: databases of objects with a class name and fields,
// references between them, B-tree indices and transactions, over the
// engine's C interface (the addon vilnor.node does the calls).
//
// Values cross to the addon as one flat byte stream per record (see
// src/addon.h): encoding and decoding them here costs one native call per
// store or load instead of one per value.

const fs = require('fs');
const path = require('path');
const util = require('util');

function loadAddon() {
  for (const p of ['vilnor.node', path.join('build', 'Release', 'vilnor.node')]) {
    const file = path.join(__dirname, p);
    if (fs.existsSync(file)) return require(file);
  }
  throw new Error('vilnor: the native addon is not built (npm install builds it; see README.md)');
}
const native = loadAddon();

// ---- errors ------------------------------------------------------------------

class VilnorError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}
class NotOpenError extends VilnorError {}
// A failed open; detail is the engine's reason, "PATH: locked by another
// process" and the like, also at the end of the message.
class OpenError extends VilnorError {
  constructor(message, code, detail) {
    super(detail === undefined ? message : `${message}: ${detail}`, code);
    this.detail = detail;
  }
}
class StorageError extends VilnorError {}
class ArgumentError extends VilnorError {}
class FullError extends VilnorError {}
const errorClasses = [VilnorError, NotOpenError, OpenError, StorageError, ArgumentError, FullError];
for (const E of errorClasses) {
  Object.defineProperty(E.prototype, 'name', {value: E.name, writable: true, configurable: true});
}
native.setup((code, message, detail) => new (errorClasses[code] || VilnorError)(message, code, detail));

function notOpen() {
  return new NotOpenError('Database is closed', 1);
}
function argumentError(message) {
  return new ArgumentError(message, 4);
}
// The engine's refusal of a change, also given before a change to an object
// of a read-only database is made, since it could never be stored.
function readOnlyError() {
  return argumentError('Database is opened read-only');
}

// ---- the stream ---------------------------------------------------------------

const T_REF = 0, T_BOOL = 1, T_INT = 2, T_LONG = 3, T_REAL = 4, T_STRING = 5, T_ARRAY = 6, T_MAP = 7;
const T_NOT_UTF8 = 8, T_FIELD = 16;
const NEW_NAME = 0x80000000;
const TWO32 = 4294967296;
const INT64_MIN = -(2n ** 63n), INT64_MAX = 2n ** 63n - 1n;
const MAX_LENGTH = 2147483647;
const SCRATCH = 65536;
// Containers deeper than this are checked against the path above them: a
// value that contains itself repeats along its path.
const GUARD_DEPTH = 64;

const CORE = Symbol('vilnor.core');

function isPlainObject(v) {
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

// What a field may hold at its top: checked when it is set, so that a
// mistake shows where it is made; what lies inside is checked when stored.
function checkStorable(v) {
  switch (typeof v) {
    case 'string': case 'number': case 'boolean': case 'bigint':
      return;
    case 'object':
      if (v === null || Array.isArray(v) || v instanceof Map || v instanceof Uint8Array || v[CORE] !== undefined ||
          v instanceof Index || isPlainObject(v)) return;
  }
  throw cannotStore(v);
}

function cannotStore(v) {
  const what = v === undefined ? 'undefined' : typeof v === 'object' ? (v.constructor ? v.constructor.name : 'object')
                                                                      : typeof v;
  return new TypeError(`cannot store a value of type ${what} (null, booleans, numbers, BigInts, strings, ` +
                       'Buffers, arrays, Maps, plain objects and vilnor objects and indices can be stored)');
}

// Writes records into a buffer that grows as needed.
class Encoder {
  constructor(session) {
    this.session = session;
    this.buf = Buffer.allocUnsafe(SCRATCH);
    this.pos = 0;
    this.names = new Map();  // name -> its encoded bytes
  }

  room(n) {
    if (this.pos + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.pos + n) size *= 2;
    const grown = Buffer.allocUnsafe(size);
    this.buf.copy(grown, 0, 0, this.pos);
    this.buf = grown;
  }

  // Back to the usual size after a very large record.
  shrink() {
    if (this.buf.length > 16 * SCRATCH) this.buf = Buffer.allocUnsafe(SCRATCH);
  }

  u8(v) {
    this.room(1);
    this.buf[this.pos++] = v;
  }

  u32(v) {
    this.room(4);
    this.buf.writeUInt32LE(v, this.pos);
    this.pos += 4;
  }

  // A class or field name: u32 length, the UTF-8 bytes and a NUL. Names
  // repeat, so their bytes are kept.
  name(s, what) {
    let bytes = this.names.get(s);
    if (bytes === undefined) {
      if (typeof s !== 'string') throw new TypeError(`${what} must be a string`);
      if (s.includes('\0')) throw new TypeError(`${what} must not contain a NUL character`);
      const n = Buffer.byteLength(s, 'utf8');
      bytes = Buffer.allocUnsafeSlow(5 + n);
      bytes.writeUInt32LE(n, 0);
      bytes.utf8Write(s, 4);
      bytes[4 + n] = 0;
      if (this.names.size >= 10000) this.names.clear();
      this.names.set(s, bytes);
    }
    const n = bytes.length;
    this.room(n);
    const b = this.buf, p = this.pos;
    if (n <= 64) {
      for (let i = 0; i < n; i++) b[p + i] = bytes[i];
    } else {
      b.set(bytes, p);
    }
    this.pos = p + n;
  }

  // u32 byte length and the UTF-8 bytes of s. Short ASCII text is copied
  // here: that is faster than a call into the runtime.
  text(s) {
    const len = s.length;
    if (len <= 64) {
      this.room(4 + 3 * len);
      const b = this.buf, p = this.pos + 4;
      let i = 0;
      for (; i < len; i++) {
        const c = s.charCodeAt(i);
        if (c >= 0x80) break;
        b[p + i] = c;
      }
      if (i === len) {
        b[p - 4] = len;
        b[p - 3] = b[p - 2] = b[p - 1] = 0;
        this.pos = p + len;
        return;
      }
    }
    const most = len * 3;
    const n = most <= 65536 ? most : Buffer.byteLength(s, 'utf8');
    if (n > MAX_LENGTH) throw new RangeError('a string of more than 2**31 - 1 bytes cannot be stored');
    this.room(4 + n);
    const written = this.buf.utf8Write(s, this.pos + 4);
    this.buf.writeUInt32LE(written, this.pos);
    this.pos += 4 + written;
  }

  bytes(b) {
    const n = b.byteLength;
    if (n > MAX_LENGTH) throw new RangeError('a Buffer of more than 2**31 - 1 bytes cannot be stored');
    this.room(5 + n);
    this.buf[this.pos] = T_STRING;
    this.buf.writeUInt32LE(n, this.pos + 1);
    this.buf.set(b, this.pos + 5);
    this.pos += 5 + n;
  }

  begin(className) {
    this.pos = 0;
    this.name(className, 'a class name');
  }

  field(name, value) {
    this.u8(T_FIELD);
    this.name(name, 'a field name');
    this.value(value);
  }

  number(v) {
    this.room(9);
    const b = this.buf, p = this.pos;
    if ((v | 0) === v && (v !== 0 || 1 / v > 0)) {
      b[p] = T_INT;
      b.writeInt32LE(v, p + 1);
      this.pos = p + 5;
    } else if (Number.isSafeInteger(v) && v !== 0) {
      const hi = Math.floor(v / TWO32);
      b[p] = T_LONG;
      b.writeUInt32LE(v - hi * TWO32, p + 1);
      b.writeInt32LE(hi, p + 5);
      this.pos = p + 9;
    } else {
      b[p] = T_REAL;
      b.writeDoubleLE(v, p + 1);
      this.pos = p + 9;
    }
  }

  // A scalar, or a container's header (true: its parts follow).
  scalar(v) {
    switch (typeof v) {
      case 'number':
        this.number(v);
        return false;
      case 'string':
        this.u8(T_STRING);
        this.text(v);
        return false;
      case 'boolean':
        this.room(2);
        this.buf[this.pos] = T_BOOL;
        this.buf[this.pos + 1] = v ? 1 : 0;
        this.pos += 2;
        return false;
      case 'bigint':
        if (v < INT64_MIN || v > INT64_MAX) throw new RangeError('a BigInt beyond 64 bits cannot be stored');
        this.room(9);
        this.buf[this.pos] = T_LONG;
        this.buf.writeBigInt64LE(v, this.pos + 1);
        this.pos += 9;
        return false;
      case 'object':
        if (v === null) {
          this.ref(0);
          return false;
        }
        if (Array.isArray(v) || v instanceof Map) return true;
        if (v[CORE] !== undefined || v instanceof Index) {
          this.ref(this.session.oidOf(v));
          return false;
        }
        if (v instanceof Uint8Array) {
          this.bytes(v);
          return false;
        }
        if (isPlainObject(v)) return true;
    }
    throw cannotStore(v);
  }

  ref(oid) {
    this.room(5);
    this.buf[this.pos] = T_REF;
    this.buf.writeUInt32LE(oid, this.pos + 1);
    this.pos += 5;
  }

  // One value with all its parts, without recursion: any depth that fits
  // in memory can be stored.
  value(root) {
    if (!this.scalar(root)) return;
    const stack = [];
    let guard = null;
    let v = root;
    for (;;) {
      // v is a container: its header, then its parts.
      let f;
      if (Array.isArray(v)) {
        if (v.length > MAX_LENGTH) throw new RangeError('an array of more than 2**31 - 1 elements cannot be stored');
        this.u8(T_ARRAY);
        f = {kind: 0, c: v, n: v.length, i: 0, keys: null, it: null, pending: undefined, has: false, guarded: false};
      } else if (v instanceof Map) {
        this.u8(T_MAP);
        f = {kind: 1, c: v, n: v.size, i: 0, keys: null, it: v.entries(), pending: undefined, has: false,
             guarded: false};
      } else {
        const keys = Object.keys(v);
        this.u8(T_MAP);
        f = {kind: 2, c: v, n: keys.length, i: 0, keys, it: null, pending: undefined, has: false, guarded: false};
      }
      this.u32(f.n);
      if (f.n > 0) {
        if (stack.length >= GUARD_DEPTH) {
          if (guard === null) guard = new Set();
          if (guard.has(v)) throw new TypeError('a value that contains itself cannot be stored');
          guard.add(v);
          f.guarded = true;
        }
        stack.push(f);
      }
      do {
        v = nextPart(stack, guard);
        if (v === DONE) return;
      } while (!this.scalar(v));
    }
  }
}

const DONE = Symbol('done');

// The next part of the innermost open container, closing those that are
// complete; DONE when none is left.
function nextPart(stack, guard) {
  while (stack.length > 0) {
    const f = stack[stack.length - 1];
    let v;
    if (f.has) {
      v = f.pending;
      f.has = false;
      f.pending = undefined;
    } else if (f.i === f.n) {
      stack.pop();
      if (f.guarded) guard.delete(f.c);
      continue;
    } else if (f.kind === 0) {
      v = f.c[f.i++];
    } else if (f.kind === 1) {
      const e = f.it.next();
      if (e.done) throw new Error('a Map changed while it was stored');
      f.i++;
      v = e.value[0];
      f.pending = e.value[1];
      f.has = true;
    } else {
      v = f.keys[f.i++];
      f.pending = f.c[v];
      f.has = true;
    }
    if (v === undefined) throw cannotStore(v);
    return v;
  }
  return DONE;
}

// ---- the session behind a Database ---------------------------------------------

// The state of an open database: its native handle, the objects changed in
// the running transaction, and the counters that tell wrappers and index
// walks that what they hold may be out of date.
class Session {
  constructor(handle, path, strings, readonly) {
    this.h = handle;
    this.path = path;
    this.buffers = strings === 'buffer';
    this.readonly = readonly;
    this.shared = false;
    this.closed = false;
    // Changes when every wrapper must read its object again before use: after
    // a rollback.
    this.gen = 0;
    // Changes with gen and after every call that may have collected: a
    // wrapper made or checked at another stamp asks whether its object is
    // still there before it is used.
    this.stamp = 0;
    // Changes when index walks must find their place again: at every end of
    // a transaction, a collection, and any allocation with a threshold set.
    this.epoch = 0;
    // Counts the transactions: what was stored in the running one outlives
    // any collection of it.
    this.transaction = 0;
    this.gcThreshold = 0;
    this.flushing = false;  // the engine's threshold is held at 0 meanwhile
    this.commitFlushes = 1;
    this.inTransaction = false;
    this.dirty = new Set();
    this.deleted = new Map();  // oid -> the object or index deleted in this transaction
    this.names = [];
    this.enc = new Encoder(this);
    this.scratch = Buffer.allocUnsafe(SCRATCH);
    this.dec = new Decoder(this, this.scratch, 0);
    // The wrappers handed out last, by oid: the addon's weak table has them
    // all, this saves the call for the ones in use. Every change of an oid's
    // wrapper goes through remember(), which keeps both the same.
    this.recent = new Map();
    this.className = null;  // of the record decode() read last
  }

  handle() {
    if (this.closed) throw notOpen();
    return this.h;
  }

  // With a threshold set, any change may allocate and so start a
  // collection at its end. The changed objects are stored before it, so
  // that what they refer to counts; what it freed is found after it.
  beforeChange() {
    if (this.gcThreshold !== 0 && this.dirty.size > 0) this.flush();
  }

  afterChange() {
    if (this.gcThreshold !== 0 && !this.flushing) this.collected();
  }

  collected() {
    this.stamp++;
    this.epoch++;
  }

  // The oid a reference stores; the object must be of this database and exist.
  oidOf(v) {
    if (v === null) return 0;
    const core = v[CORE];
    const owner = core !== undefined ? VilnorObject.session(core) : v instanceof Index ? Index.sessionOf(v) : undefined;
    if (owner === undefined) throw new TypeError('a reference is a vilnor object or index');
    if (owner !== this) throw argumentError('A reference must name an object of the same database');
    const oid = core !== undefined ? VilnorObject.liveOid(core) : Index.liveOid(v);
    if (oid === 0) throw argumentError('A reference must name an object that exists');
    return oid;
  }

  // The object or index of an oid, or null for 0: the wrapper alive for it,
  // or a new one (an object is read on first use).
  wrap(oid) {
    if (oid === 0) return null;
    const h = this.handle();
    const seen = this.recent.get(oid);
    if (seen !== undefined) return seen;
    const known = native.lookup(h, oid);
    if (typeof known !== 'number') return this.note(oid, known);
    const made = known < 0 ? VilnorObject.ghost(this, oid) : Index.make(this, oid, known & 7, (known & 8) !== 0);
    native.remember(h, oid, made);
    return this.note(oid, made);
  }

  // The wrapper alive for an oid, without making one: undefined when none is.
  alive(oid) {
    const seen = this.recent.get(oid);
    if (seen !== undefined) return seen;
    const known = native.lookup(this.handle(), oid);
    return typeof known === 'number' ? undefined : known;
  }

  note(oid, w) {
    if (this.recent.size >= 4096) this.recent.clear();
    this.recent.set(oid, w);
    return w;
  }

  // Makes w the wrapper of the oid; gives the one it replaces, if alive.
  remember(oid, w) {
    this.note(oid, w);
    return native.remember(this.handle(), oid, w);
  }

  name(id, dec) {
    if ((id & NEW_NAME) === 0) return this.names[id];
    const n = dec.u32();
    const s = dec.buf.utf8Slice(dec.pos, dec.pos + n);
    dec.pos += n;
    this.names[id & ~NEW_NAME] = s;
    return s;
  }

  // Reads the record of an oid: [className, fields as a Map].
  read(oid) {
    return this.decode(native.load(this.handle(), oid, this.scratch));
  }


  // The object or index of an oid, read: the wrapper alive for it, or a new
  // one made from the record.
  fetch(oid) {
    const h = this.handle();
    const seen = this.recent.get(oid);
    if (seen !== undefined) return seen;
    // The wrapper it will be, unless one is alive: the addon makes it the
    // oid's with the load, so a reference of the record to itself finds it.
    const made = VilnorObject.ghost(this, oid);
    let got;
    try {
      got = native.fetch(h, oid, this.scratch, made);
    } catch (e) {
      // Not an object record: an index, or nothing (which wrap() tells).
      if (!(e instanceof ArgumentError)) throw e;
      const w = this.wrap(oid);
      if (w instanceof Index) return w;
      throw e;
    }
    if (typeof got === 'object' && !(got instanceof Uint8Array)) return got;
    VilnorObject.fill(made[CORE], this.decode(got), this.className);
    return made;
  }

  // The fields of a record stream as a Map; its class name in className.
  decode(got) {
    const dec = this.dec;
    if (typeof got === 'number') {
      dec.buf = this.scratch;
      dec.end = got;
    } else {
      dec.buf = got;
      dec.end = got.length;
    }
    dec.pos = 0;
    this.className = this.name(dec.u32(), dec);
    const fields = new Map();
    while (dec.pos < dec.end) {
      dec.pos++;  // the field tag
      const name = this.name(dec.u32(), dec);
      fields.set(name, dec.value(false));
    }
    return fields;
  }

  write(oid, className, fields) {
    const enc = this.enc;
    enc.begin(className);
    for (const [name, value] of fields) enc.field(name, value);
    try {
      native.store(this.h, oid, enc.buf, enc.pos);
    } finally {
      enc.shrink();
    }
    this.afterChange();
  }

  // Stores every object changed since it was read or stored, with no
  // collection before the last is stored.
  flush() {
    if (this.dirty.size === 0) return;
    const hold = this.gcThreshold !== 0 && !this.flushing;
    if (hold) {
      native.setGcThreshold(this.h, 0);
      this.flushing = true;
    }
    try {
      for (const core of this.dirty) VilnorObject.store(core);
    } finally {
      if (hold) {
        this.flushing = false;
        native.setGcThreshold(this.h, this.gcThreshold);
      }
    }
  }

  commit() {
    const h = this.handle();
    this.flush();
    native.commit(h);
    this.deleted.clear();
    this.transaction++;
    this.epoch++;
    // An allocation of the commit may start a collection after it.
    this.afterChange();
  }

  // A reader beside a writer moves to the latest commit; every object is
  // read again on its next use, as after a rollback.
  refresh() {
    const moved = native.refresh(this.handle());
    if (moved) this.forget();
    return moved;
  }

  rollback() {
    const h = this.handle();
    native.rollback(h);
    this.forget();
    for (const [oid, w] of this.deleted) {
      if (w instanceof Index) Index.revive(w);
      else VilnorObject.revive(w);
      this.remember(oid, w);
    }
    this.deleted.clear();
  }

  // After a rollback: changes not stored are dropped, every object is read
  // again on its next use, and names are sent anew.
  forget() {
    for (const core of this.dirty) VilnorObject.drop(core);
    this.dirty.clear();
    this.names = [];
    this.gen++;
    this.transaction++;
    this.collected();
  }

  close() {
    if (this.closed) return;
    this.flush();
    const h = this.h;
    this.closed = true;
    this.gen++;
    this.stamp++;
    this.recent.clear();
    this.dirty.clear();
    this.deleted.clear();
    native.close(h);
  }
}

// Reads the stream of a load or of an index walk.
class Decoder {
  constructor(session, buf, end) {
    this.session = session;
    this.buf = buf;
    this.pos = 0;
    this.end = end;
  }

  u32() {
    const b = this.buf, p = this.pos;
    this.pos = p + 4;
    return (b[p] | (b[p + 1] << 8) | (b[p + 2] << 16)) + b[p + 3] * 16777216;
  }

  string(asKey) {
    const n = this.u32();
    const start = this.pos;
    this.pos += n;
    if (this.session.buffers && !asKey) return Buffer.from(this.buf.subarray(start, start + n));
    return this.buf.utf8Slice(start, start + n);
  }

  bytes() {
    const n = this.u32();
    const start = this.pos;
    this.pos += n;
    return Buffer.from(this.buf.subarray(start, start + n));
  }

  long() {
    const b = this.buf, p = this.pos;
    const lo = b.readUInt32LE(p), hi = b.readInt32LE(p + 4);
    const n = hi * TWO32 + lo;
    if (Number.isSafeInteger(n)) {
      this.pos = p + 8;
      return n;
    }
    this.pos = p + 8;
    return b.readBigInt64LE(p);
  }

  // A scalar, or null with this.open set to the container to fill.
  scalar(asKey) {
    const tag = this.buf[this.pos++];
    switch (tag) {
      case T_REF:
        return this.session.wrap(this.u32());
      case T_BOOL:
        return this.buf[this.pos++] !== 0;
      case T_INT: {
        const v = this.buf.readInt32LE(this.pos);
        this.pos += 4;
        return v;
      }
      case T_LONG:
        return this.long();
      case T_REAL: {
        const v = this.buf.readDoubleLE(this.pos);
        this.pos += 8;
        return v;
      }
      case T_STRING:
        return this.string(asKey);
      case T_NOT_UTF8:
        return this.bytes();
      case T_ARRAY:
      case T_MAP: {
        const n = this.u32();
        this.open = {map: tag === T_MAP, n: tag === T_MAP ? 2 * n : n, out: [], keys: tag === T_MAP ? [] : null,
                     textKeys: true};
        return null;
      }
    }
    throw new StorageError('Object record is damaged', 3);
  }

  // A map whose keys are all strings comes back as a plain object, any
  // other as a Map.
  static finish(f) {
    if (!f.map) return f.out;
    const keys = f.keys, values = f.out;
    if (!f.textKeys) {
      const m = new Map();
      for (let i = 0; i < keys.length; i++) m.set(keys[i], values[i]);
      return m;
    }
    const o = {};
    for (let i = 0; i < keys.length; i++) {
      if (keys[i] === '__proto__') {
        Object.defineProperty(o, '__proto__', {value: values[i], writable: true, enumerable: true, configurable: true});
      } else {
        o[keys[i]] = values[i];
      }
    }
    return o;
  }

  // One value with its parts, without recursion.
  value(asKey) {
    this.open = null;
    let v = this.scalar(asKey);
    if (this.open === null) return v;
    const stack = [];
    for (;;) {
      if (this.open !== null) {
        const f = this.open;
        this.open = null;
        if (f.n > 0) {
          stack.push(f);
        } else {
          v = Decoder.finish(f);
          if (stack.length === 0) return v;
          Decoder.put(stack[stack.length - 1], v);
        }
      } else {
        const top = stack[stack.length - 1];
        Decoder.put(top, v);
      }
      // Close what is complete.
      let top = stack[stack.length - 1];
      while (top.n === 0) {
        stack.pop();
        v = Decoder.finish(top);
        if (stack.length === 0) return v;
        top = stack[stack.length - 1];
        Decoder.put(top, v);
      }
      const key = top.map && top.out.length === top.keys.length;
      v = this.scalar(key);
    }
  }

  static put(f, v) {
    f.n--;
    if (f.map && f.keys.length === f.out.length) {
      f.keys.push(v);
      if (typeof v !== 'string') f.textKeys = false;
    } else {
      f.out.push(v);
    }
  }
}

// ---- objects ------------------------------------------------------------------

const MEMBERS = new Set(['oid', 'className', 'deleted', 'get', 'set', 'has']);
const TOKEN = Symbol('vilnor.internal');

// A stored object: an oid, a class name and its fields, which read and
// write as properties. The program sees it through a Proxy that loads the
// object on first use and notes every change, so that commit() stores it.
class VilnorObject {
  #session;
  #oid;
  #className = null;
  #fields = null;  // a Map once read
  #gen = -1;       // the session's gen when the wrapper was made or read
  #stamp = -1;     // the session's stamp when its object was last known to exist
  #storedIn = -1;  // the session's transaction when the wrapper last stored it
  #dirty = false;
  #dead = false;
  #proxy;

  constructor(token, session, oid) {
    if (token !== TOKEN) throw new TypeError('vilnor objects are made by Database.create() and load()');
    this.#session = session;
    this.#oid = oid;
    this.#proxy = new Proxy(this, VilnorObject.#handler);
  }

  static ghost(session, oid) {
    const core = new VilnorObject(TOKEN, session, oid);
    core.#gen = session.gen;
    core.#stamp = session.stamp;
    return core.#proxy;
  }

  static fill(core, fields, className) {
    core.#className = className;
    core.#fields = fields;
  }

  // The fields are read back from the record on first use, so what the
  // object holds is what was stored (a Map of string keys reads as a plain
  // object there too), and a create that is not read again costs no copy.
  static create(session, className, fields) {
    const core = new VilnorObject(TOKEN, session, 0);
    const h = session.handle();
    // Before the encoding: storing the changed objects uses the encoder too.
    session.beforeChange();
    const enc = session.enc;
    enc.begin(className);
    if (fields instanceof Map) {
      for (const [name, value] of fields) enc.field(name, value);
    } else {
      for (const name of Object.keys(fields)) enc.field(name, fields[name]);
    }
    let got;
    try {
      got = native.create(h, enc.buf, enc.pos, core.#proxy);
    } finally {
      enc.shrink();
    }
    session.afterChange();
    if (typeof got === 'number') {
      core.#oid = got;
    } else {
      core.#oid = got[0];
      VilnorObject.gone(got[1]);
    }
    session.note(core.#oid, core.#proxy);
    core.#className = className;
    core.#gen = session.gen;
    core.#stamp = session.stamp;
    core.#storedIn = session.transaction;
    return core.#proxy;
  }

  // An old wrapper of an oid that was handed out again: it is gone for good.
  static gone(w) {
    const core = w[CORE];
    if (core !== undefined) {
      core.#dead = true;
      core.#fields = null;
      core.#session.dirty.delete(core);
    } else if (w instanceof Index) {
      Index.kill(w);
    }
  }

  // The oid a reference to the object stores, 0 when it is gone. A wrapper
  // from before a rollback or collection asks first.
  static liveOid(core) {
    if (!core.#dead && core.#stamp !== core.#session.stamp) {
      try {
        VilnorObject.refresh(core);
      } catch (e) {
        if (!(e instanceof ArgumentError)) throw e;
      }
    }
    return core.#dead ? 0 : core.#oid;
  }

  static session(core) {
    return core.#session;
  }

  // The fields, read first when need be.
  static fields(core) {
    if (core.#fields !== null && core.#stamp === core.#session.stamp) return core.#fields;
    return VilnorObject.refresh(core);
  }

  // The fields of a wrapper from before a rollback (read again) or a
  // collection (whose fields are still the stored ones, if the object is
  // still there); ArgumentError when the object is gone.
  static refresh(core) {
    const s = core.#session;
    if (core.#dead) throw argumentError('Object no longer exists');
    if (core.#fields === null || core.#gen !== s.gen) return VilnorObject.read(core);
    // A collection keeps what the running transaction stored.
    if (core.#storedIn !== s.transaction &&
        (s.alive(core.#oid) !== core.#proxy || !native.exists(s.handle(), core.#oid))) {
      VilnorObject.gone(core.#proxy);
      throw argumentError('Object no longer exists');
    }
    core.#stamp = s.stamp;
    return core.#fields;
  }

  static read(core) {
    const s = core.#session;
    if (core.#dead) throw argumentError('Object no longer exists');
    const h = s.handle();
    // After a rollback or a collection a wrapper may stand for an object
    // that is no longer there, or whose oid another wrapper now has.
    if (core.#stamp !== s.stamp && s.alive(core.#oid) !== core.#proxy) {
      core.#dead = true;
      throw argumentError('Object no longer exists');
    }
    let fields;
    try {
      fields = s.read(core.#oid);
    } catch (e) {
      if (e instanceof ArgumentError) {
        core.#dead = true;
        core.#fields = null;
      }
      throw e;
    }
    core.#className = s.className;
    core.#fields = fields;
    core.#gen = s.gen;
    core.#stamp = s.stamp;
    return fields;
  }

  // Writes the fields; a wrapper from before a rollback holds none to write.
  static store(core) {
    const s = core.#session;
    if (core.#dead) throw argumentError('Object no longer exists');
    if (core.#fields !== null && core.#gen === s.gen) {
      if (core.#stamp !== s.stamp) VilnorObject.refresh(core);
      s.write(core.#oid, core.#className, core.#fields);
      core.#storedIn = s.transaction;
    }
    core.#dirty = false;
    s.dirty.delete(core);
  }

  static isDirty(core) {
    return core.#dirty;
  }

  static delete(core) {
    const s = core.#session;
    if (core.#dead) throw argumentError('Object no longer exists');
    const h = s.handle();
    if (core.#stamp !== s.stamp) VilnorObject.refresh(core);
    s.beforeChange();
    native.deallocate(h, core.#oid);
    s.afterChange();
    core.#dead = true;
    core.#fields = null;
    core.#dirty = false;
    s.dirty.delete(core);
    s.deleted.set(core.#oid, core.#proxy);
  }

  // A deletion rolled back: the object is back, read again on next use.
  static revive(w) {
    const core = w[CORE];
    core.#dead = false;
    core.#fields = null;
  }

  // Changes not stored, dropped by a rollback.
  static drop(core) {
    core.#dirty = false;
    core.#fields = null;
  }

  static #touch(core) {
    if (!core.#dirty) {
      core.#dirty = true;
      core.#session.dirty.add(core);
    }
  }

  static #set(core, name, value) {
    if (core.#session.readonly) throw readOnlyError();
    checkStorable(value);
    if (value !== null && typeof value === 'object' && (value[CORE] !== undefined || value instanceof Index)) {
      core.#session.oidOf(value);
    }
    VilnorObject.fields(core).set(name, value);
    VilnorObject.#touch(core);
  }

  static #handler = {
    get(core, prop, receiver) {
      if (typeof prop === 'string') {
        if (!MEMBERS.has(prop)) {
          const v = VilnorObject.fields(core).get(prop);
          if (v !== undefined) return v;
        }
      } else if (prop === CORE) {
        return core;
      }
      return Reflect.get(core, prop, receiver);
    },
    set(core, prop, value, receiver) {
      if (typeof prop === 'string' && !MEMBERS.has(prop)) {
        VilnorObject.#set(core, prop, value);
        return true;
      }
      return Reflect.set(core, prop, value, receiver);
    },
    has(core, prop) {
      if (typeof prop === 'string' && !MEMBERS.has(prop) && VilnorObject.fields(core).has(prop)) return true;
      return Reflect.has(core, prop);
    },
    deleteProperty(core, prop) {
      if (typeof prop === 'string') {
        const fields = VilnorObject.fields(core);
        if (!fields.has(prop)) return true;
        if (core.#session.readonly) throw readOnlyError();
        fields.delete(prop);
        VilnorObject.#touch(core);
        return true;
      }
      return Reflect.deleteProperty(core, prop);
    },
    ownKeys(core) {
      return [...VilnorObject.fields(core).keys()];
    },
    getOwnPropertyDescriptor(core, prop) {
      if (typeof prop !== 'string') return undefined;
      const v = VilnorObject.fields(core).get(prop);
      if (v === undefined) return undefined;
      return {value: v, writable: true, enumerable: true, configurable: true};
    },
    defineProperty(core, prop, desc) {
      if (typeof prop !== 'string' || !('value' in desc)) return false;
      VilnorObject.#set(core, prop, desc.value);
      return true;
    },
    setPrototypeOf() {
      return false;
    },
  };

  /** The object's identifier in its database. */
  get oid() {
    return this[CORE].#oid;
  }

  /** The class name, stored with the fields. */
  get className() {
    const core = this[CORE];
    VilnorObject.fields(core);
    return core.#className;
  }

  set className(name) {
    const core = this[CORE];
    if (typeof name !== 'string') throw new TypeError('className is a string');
    if (core.#session.readonly) throw readOnlyError();
    VilnorObject.fields(core);
    core.#className = name;
    VilnorObject.#touch(core);
  }

  /** True once the object was deleted, or its creation rolled back. */
  get deleted() {
    const core = this[CORE];
    if (!core.#dead && core.#stamp !== core.#session.stamp && !core.#session.closed) {
      try {
        VilnorObject.refresh(core);
      } catch (e) {
        if (!(e instanceof ArgumentError)) throw e;
      }
    }
    return core.#dead;
  }

  /** The value of a field, or undefined. */
  get(name) {
    return VilnorObject.fields(this[CORE]).get(name);
  }

  /** Sets a field (also one whose name is a member's, as `oid`). */
  set(name, value) {
    if (typeof name !== 'string') throw new TypeError('a field name is a string');
    VilnorObject.#set(this[CORE], name, value);
    return this;
  }

  /** Whether the object has the field. */
  has(name) {
    return VilnorObject.fields(this[CORE]).has(name);
  }

  [util.inspect.custom](depth, options, inspect) {
    const core = this[CORE];
    const head = `VilnorObject #${core.#oid}`;
    if (core.#dead) return `${head} (deleted)`;
    if (core.#session.closed) return `${head} (closed)`;
    if (depth < 0) return `${head} ${core.#className ?? ''}`.trim();
    const fields = VilnorObject.fields(core);
    const shown = Object.fromEntries(fields);
    return `${head} ${core.#className} ${inspect(shown, {...options, depth: options.depth === null ? null : depth})}`;
  }
}

// ---- indices --------------------------------------------------------------------

const KEY_TYPES = ['object', 'boolean', 'int', 'long', 'double', 'string'];

// A B-tree index: keys of one type mapped to objects, in key order.
class Index {
  #session;
  #oid;
  #keyType;
  #unique;
  #dead = false;
  #stamp;        // the session's stamp when the index was last known to exist
  #changes = 0;  // bumped by every change, for the walks over it

  constructor(token, session, oid, keyType, unique) {
    if (token !== TOKEN) throw new TypeError('indices are made by Database.createIndex()');
    this.#session = session;
    this.#oid = oid;
    this.#keyType = keyType;
    this.#unique = unique;
    this.#stamp = session.stamp;
  }

  static make(session, oid, keyType, unique) {
    return new Index(TOKEN, session, oid, keyType, unique);
  }

  static sessionOf(idx) {
    return idx.#session;
  }

  static liveOid(idx) {
    if (!idx.#dead && idx.#stamp !== idx.#session.stamp) idx.#check(idx.#session.handle());
    return idx.#dead ? 0 : idx.#oid;
  }

  static kill(idx) {
    idx.#dead = true;
    idx.#changes++;
  }

  static revive(idx) {
    idx.#dead = false;
    idx.#stamp = -1;
    idx.#changes++;
  }

  // The native handle for an operation on the index.
  #handle() {
    const s = this.#session;
    const h = s.handle();
    if (!this.#dead && this.#stamp !== s.stamp) this.#check(h);
    if (this.#dead) throw argumentError('Index no longer exists');
    return h;
  }

  // After a rollback or collection, which may have ended the index.
  #check(h) {
    const s = this.#session;
    if (s.alive(this.#oid) !== this) this.#dead = true;
    this.#stamp = s.stamp;
    this.#dead = this.#dead || native.isIndex(h, this.#oid) < 0;
  }

  #key(key) {
    if (this.#keyType !== 0) return key;
    if (key === null || typeof key !== 'object') throw new TypeError('this index takes vilnor objects as keys');
    return this.#session.oidOf(key);
  }

  #item(obj) {
    if (obj === null || typeof obj !== 'object') throw new TypeError('an index maps keys to vilnor objects');
    return this.#session.oidOf(obj);
  }

  #changed() {
    this.#changes++;
    this.#session.afterChange();
  }

  /** The index's identifier in its database. */
  get oid() {
    return this.#oid;
  }

  /** The key type given to createIndex. */
  get keyType() {
    return KEY_TYPES[this.#keyType];
  }

  /** True when a key maps to one object only. */
  get unique() {
    return this.#unique;
  }

  /** True once the index was dropped, or its creation rolled back. */
  get dropped() {
    if (!this.#dead && !this.#session.closed) {
      try {
        this.#handle();
      } catch (e) {
        if (!(e instanceof ArgumentError)) throw e;
      }
    }
    return this.#dead;
  }

  /** The number of items (counted). */
  get size() {
    return native.count(this.#handle(), this.#oid, this.#keyType);
  }

  /** The object of the key (of equal keys, the newest), or undefined. */
  get(key) {
    const h = this.#handle();
    const oid = native.find(h, this.#oid, this.#keyType, this.#key(key));
    return oid === 0 ? undefined : this.#session.wrap(oid);
  }

  /** Whether the index holds the key. */
  has(key) {
    return native.find(this.#handle(), this.#oid, this.#keyType, this.#key(key)) !== 0;
  }

  /** Inserts an item; in a unique index it replaces the object of a key it holds. */
  set(key, obj) {
    const h = this.#handle();
    const k = this.#key(key), item = this.#item(obj);
    this.#session.beforeChange();
    native.insert(h, this.#oid, this.#keyType, k, item, this.#unique);
    this.#changed();
    return this;
  }

  /** Inserts an item; false when a unique index holds the key already (nothing changes then). */
  add(key, obj) {
    const h = this.#handle();
    const k = this.#key(key), item = this.#item(obj);
    this.#session.beforeChange();
    const done = native.insert(h, this.#oid, this.#keyType, k, item, false);
    this.#changed();
    return done;
  }

  /** Removes the item of the key (and object: a non-unique index needs it); false when there is none. */
  delete(key, obj) {
    const h = this.#handle();
    const item = obj === undefined || obj === null ? 0 : this.#item(obj);
    const k = this.#key(key);
    this.#session.beforeChange();
    const done = native.remove(h, this.#oid, this.#keyType, k, item);
    this.#changed();
    return done;
  }

  /** Removes every item. */
  clear() {
    const h = this.#handle();
    this.#session.beforeChange();
    native.clear(h, this.#oid, this.#keyType);
    this.#changed();
  }

  /** Deletes the index; the objects stay. */
  drop() {
    const s = this.#session;
    const h = this.#handle();
    s.beforeChange();
    native.drop(h, this.#oid, this.#keyType);
    this.#dead = true;
    this.#changes++;
    s.afterChange();
    s.deleted.set(this.#oid, this);
  }

  /** [key, object] pairs in key order between the optional bounds. */
  range(options = {}) {
    if (options === null || typeof options !== 'object') throw new TypeError('range() takes an object of bounds');
    const {gt, gte, lt, lte, reverse = false} = options;
    if (gt !== undefined && gte !== undefined) throw new TypeError('range() takes gt or gte, not both');
    if (lt !== undefined && lte !== undefined) throw new TypeError('range() takes lt or lte, not both');
    this.#handle();
    const low = gt !== undefined ? gt : gte, high = lt !== undefined ? lt : lte;
    return this.#walk(low === undefined ? undefined : this.#key(low), gt === undefined,
                      high === undefined ? undefined : this.#key(high), lt === undefined, !reverse);
  }

  [Symbol.iterator]() {
    return this.range();
  }

  // A walk in batches. When the index changed or the transaction ended
  // since the last batch, the walk takes up again at the last key it gave,
  // passing over the items of that key it gave: it goes on as a Map's
  // iteration does, seeing what is there when it gets there.
  * #walk(low, lowInclusive, high, highInclusive, ascending) {
    const s = this.#session;
    let buf = Buffer.allocUnsafe(4000);
    let it = null, end = 0, pos = 0, changes = 0, epoch = 0;
    let lastKey, any = false;
    const given = [];   // the oids given with lastKey
    let pass = null;    // after taking up again: those still to pass over
    const dec = new Decoder(s, buf, 0);
    const open = () => {
      it = native.iterate(this.#handle(), this.#oid, this.#keyType, low, lowInclusive, high, highInclusive,
                          ascending);
      changes = this.#changes;
      epoch = s.epoch;
      end = pos = 0;
    };
    try {
      open();
      for (;;) {
        if (s.closed) throw notOpen();
        if (changes !== this.#changes || epoch !== s.epoch || end < 0) {
          if (end >= 0) native.freeIterator(s.h, it);
          it = null;
          if (any) {
            if (ascending) {
              low = lastKey;
              lowInclusive = true;
            } else {
              high = lastKey;
              highInclusive = true;
            }
            pass = given.slice();
          }
          open();
        }
        if (pos === end) {
          // The first batch is small, for the ranges of a few items.
          if (end !== 0 && buf.length < 65536) buf = Buffer.allocUnsafe(65536);
          end = native.next(s.h, it, buf);
          pos = 0;
          if (end === 0) {
            it = null;
            return;
          }
          if (end < 0) continue;  // freed as left unfinished: take up again
          dec.buf = buf;
          dec.end = end;
        }
        dec.pos = pos;
        const oid = dec.u32();
        let raw, key;
        if (this.#keyType === 0) {
          dec.pos++;
          raw = dec.u32();
          key = s.wrap(raw);
        } else {
          raw = key = dec.scalar(false);
        }
        pos = dec.pos;
        if (any && sameKey(raw, lastKey)) {
          if (pass !== null) {
            const at = pass.indexOf(oid);
            if (at >= 0) {
              pass.splice(at, 1);
              continue;
            }
          }
        } else {
          lastKey = raw;
          any = true;
          given.length = 0;
          pass = null;
        }
        given.push(oid);
        yield [key, s.wrap(oid)];
      }
    } finally {
      if (it !== null && !s.closed) native.freeIterator(s.h, it);
    }
  }

  [util.inspect.custom]() {
    return `Index #${this.#oid} ${KEY_TYPES[this.#keyType]}${this.#unique ? ' unique' : ''}` +
           `${this.#dead ? ' dropped' : ''}`;
  }
}

function sameKey(a, b) {
  if (a === b) return true;
  return a instanceof Uint8Array && b instanceof Uint8Array && Buffer.compare(a, b) === 0;
}

// ---- the database -------------------------------------------------------------------

const KEY_CODES = {object: 0, boolean: 1, int: 2, long: 3, double: 4, string: 5};

/** An open database: one file (or segment configuration) of objects and indices. */
class Database {
  #s;

  constructor(token, session) {
    if (token !== TOKEN) throw new TypeError('databases are opened by vilnor.open()');
    this.#s = session;
  }

  /** The path the database was opened with. */
  get path() {
    return this.#s.path;
  }

  /** True once closed. */
  get closed() {
    return this.#s.closed;
  }

  /** How stored strings come back: 'utf8' or 'buffer'. */
  get strings() {
    return this.#s.buffers ? 'buffer' : 'utf8';
  }

  /** True when opened read-only: every change raises ArgumentError. */
  get readonly() {
    return this.#s.readonly;
  }

  /** Stores what changed, commits and closes. Closing a closed database does nothing. */
  close() {
    this.#s.close();
  }

  /** Stores every changed object and makes every change since the last commit durable, at once. */
  commit() {
    this.#s.commit();
  }

  /** Throws away every change since the last commit; objects read before are read again on use. */
  rollback() {
    this.#s.rollback();
  }

  /**
   * For a reader opened with {readonly: true, shared: true}: moves to the
   * latest commit of the writer beside it and gives true, or gives false
   * when it read the latest already (and for any other database). Objects
   * read before are read again on use.
   */
  refresh() {
    return this.#s.refresh();
  }

  /**
   * Runs fn(db): commits when it returns, rolls back when it throws. Gives
   * what fn gave. A shared reader reads the latest commit in it.
   */
  transaction(fn) {
    const s = this.#s;
    if (typeof fn !== 'function') throw new TypeError('transaction() takes a function');
    s.handle();
    if (s.inTransaction) throw new Error('transactions do not nest');
    if (s.shared && s.readonly) s.refresh();
    s.inTransaction = true;
    let done = false;
    try {
      const result = fn(this);
      if (result !== null && typeof result === 'object' && typeof result.then === 'function') {
        throw new TypeError('a transaction function must not return a promise: transactions are synchronous');
      }
      s.commit();
      done = true;
      return result;
    } finally {
      s.inTransaction = false;
      if (!done && !s.closed) s.rollback();
    }
  }

  /** The root object (or index), or null. */
  get root() {
    const s = this.#s;
    return s.wrap(native.getRoot(s.handle()));
  }

  set root(v) {
    const s = this.#s;
    if (v !== null && (typeof v !== 'object' || (v[CORE] === undefined && !(v instanceof Index)))) {
      throw new TypeError('the root is a vilnor object, an index or null');
    }
    const h = s.handle();
    const oid = s.oidOf(v);
    s.beforeChange();
    native.setRoot(h, oid);
    s.afterChange();
  }

  /** Allocates and stores an object of the class with the fields (a plain object or Map). */
  create(className, fields = {}) {
    const s = this.#s;
    s.handle();
    if (fields === null || typeof fields !== 'object' || (!(fields instanceof Map) && !isPlainObject(fields))) {
      throw new TypeError('create() takes a class name and an object of fields');
    }
    return VilnorObject.create(s, className, fields);
  }

  /** The object under the oid, read, or the index under it; ArgumentError when it names neither. */
  load(oid) {
    const s = this.#s;
    if (!Number.isInteger(oid) || oid < 0 || oid > 0xFFFFFFFF) throw new RangeError('an oid is an integer from 0 to 2**32 - 1');
    if (oid === 0) throw argumentError('Object identifier does not name a stored object');
    const w = s.fetch(oid);
    const core = w[CORE];
    if (core !== undefined) VilnorObject.fields(core);
    return w;
  }

  /** Writes the object now (commit() does it for every changed object). */
  store(obj) {
    const core = obj !== null && typeof obj === 'object' ? obj[CORE] : undefined;
    const s = this.#s;
    if (core === undefined || VilnorObject.session(core) !== s) throw new TypeError('store() takes an object of this database');
    s.handle();
    // A changed object is stored with the others.
    if (s.gcThreshold !== 0 && VilnorObject.isDirty(core)) return s.flush();
    s.beforeChange();
    VilnorObject.store(core);
  }

  /** Deletes an object (references to it that stay stored dangle) or drops an index. */
  delete(obj) {
    const s = this.#s;
    if (obj instanceof Index && Index.sessionOf(obj) === s) return obj.drop();
    const core = obj !== null && typeof obj === 'object' ? obj[CORE] : undefined;
    if (core === undefined || VilnorObject.session(core) !== s) throw new TypeError('delete() takes an object or index of this database');
    VilnorObject.delete(core);
  }

  /** A new, empty index of the key type: 'int', 'long', 'double', 'boolean', 'string' or 'object'. */
  createIndex(keyType, options = {}) {
    const s = this.#s;
    const code = KEY_CODES[keyType];
    if (typeof keyType !== 'string' || code === undefined) {
      throw new TypeError("keyType is 'int', 'long', 'double', 'boolean', 'string' or 'object'");
    }
    const unique = options.unique === undefined ? true : !!options.unique;
    const h = s.handle();
    s.beforeChange();
    const oid = native.createIndex(h, code, unique);
    s.afterChange();
    const idx = Index.make(s, oid, code, unique);
    const previous = s.remember(oid, idx);
    if (previous !== undefined) VilnorObject.gone(previous);
    return idx;
  }

  /** Collects the objects and indices the root no longer reaches (once per transaction). */
  gc() {
    const s = this.#s;
    const h = s.handle();
    s.flush();
    native.gc(h);
    s.collected();
  }

  /**
   * Commits, then moves what lies near the end of the file into free space
   * below (every oid unchanged) and cuts the file; gives its new size in
   * bytes. Collect first (gc() and commit()) to free what is garbage.
   */
  compact() {
    const s = this.#s;
    s.commit();
    return native.compact(s.handle());
  }

  /**
   * Bytes allocated since the last collection above which the engine
   * collects on its own, at most once a transaction; 0 (the default) never, a
   * negative threshold at the first allocation of each transaction.
   */
  get gcThreshold() {
    return this.#s.gcThreshold;
  }

  set gcThreshold(bytes) {
    const s = this.#s;
    if (!Number.isInteger(bytes) || bytes < -MAX_LENGTH - 1 || bytes > MAX_LENGTH) {
      throw new RangeError('gcThreshold is a number of bytes from -2**31 to 2**31 - 1');
    }
    native.setGcThreshold(s.handle(), bytes);
    s.gcThreshold = bytes;
  }

  /**
   * Flushes per commit: 1 (the default), the pages and page 0 with a trailer
   * that lets the next open tell a commit a crash cut short; 2, the pages
   * before page 0, for files shared with programs that do not read the trailer.
   */
  get commitFlushes() {
    return this.#s.commitFlushes;
  }

  set commitFlushes(flushes) {
    const s = this.#s;
    if (flushes !== 1 && flushes !== 2) throw new RangeError('commitFlushes is 1 or 2');
    native.setCommitFlushes(s.handle(), flushes);
    s.commitFlushes = flushes;
  }

  [util.inspect.custom]() {
    return `Database ${JSON.stringify(this.#s.path)}${this.#s.closed ? ' (closed)' : ''}`;
  }
}

/**
 * Opens (or creates) the database at path. Options: readonly (opens an
 * existing database for reading only: any number of processes may at once,
 * while none has it open for writing), shared (a writer lets readers of
 * other processes opened with {readonly: true, shared: true} read its last
 * commit while it writes; they never wait for it, and refresh() moves them
 * to the latest commit), timeout (milliseconds to wait for a
 * lock another process holds; 0, the default, fails at once), poolSize
 * (bytes of page cache, default 8 MiB), strings ('utf8', the default:
 * stored strings come back as strings when they are UTF-8 and as Buffers
 * otherwise; 'buffer': always as Buffers), commitFlushes (1 or 2, as
 * Database.commitFlushes).
 */
function open(path, options = {}) {
  if (typeof path !== 'string') throw new TypeError('path is a string');
  if (options === null || typeof options !== 'object') throw new TypeError('options is an object');
  const {readonly = false, shared = false, timeout = 0, poolSize = 0, strings = 'utf8', commitFlushes = 1} = options;
  if (typeof readonly !== 'boolean') throw new TypeError('readonly is true or false');
  if (typeof shared !== 'boolean') throw new TypeError('shared is true or false');
  if (!Number.isInteger(timeout) || timeout < 0 || timeout > 0xFFFFFFFF) {
    throw new RangeError('timeout is a whole number of milliseconds below 2**32');
  }
  if (commitFlushes !== 1 && commitFlushes !== 2) throw new RangeError('commitFlushes is 1 or 2');
  if (strings !== 'utf8' && strings !== 'buffer') throw new TypeError("strings is 'utf8' or 'buffer'");
  if (!Number.isInteger(poolSize) || poolSize < 0 || poolSize > 0xFFFFFFFF) {
    throw new RangeError('poolSize is a number of bytes below 4 GiB');
  }
  const h = native.open(path, poolSize, readonly, timeout, shared);
  const session = new Session(h, path, strings, readonly);
  session.shared = shared;
  const db = new Database(TOKEN, session);
  if (commitFlushes !== 1) db.commitFlushes = commitFlushes;
  return db;
}

module.exports = {
  open,
  version: native.version(),
  Database,
  VilnorObject,
  Index,
  VilnorError,
  NotOpenError,
  OpenError,
  StorageError,
  ArgumentError,
  FullError,
};
