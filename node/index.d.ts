/// <reference types="node" />
// Types of the vilnor package: an embedded transactional object store.

/** What a field, an array element or a map key or value may hold. */
export type Value =
  | null
  | boolean
  | number
  | bigint
  | string
  | Uint8Array
  | VilnorObject
  | Index<any>
  | Value[]
  | Map<Value, Value>
  | {[key: string]: Value};

/** The fields given to create(): a plain object or a Map of names to values. */
export type Fields = {[name: string]: Value} | Map<string, Value>;

export interface OpenOptions {
  /**
   * Opens an existing database for reading only: any number of handles, in
   * this process and others, may read it at once while none writes it;
   * every change raises ArgumentError.
   */
  readonly?: boolean;
  shared?: boolean;
  /**
   * Milliseconds to wait for a lock that another process or handle holds
   * (the thread waits meanwhile); 0, the default, fails at once.
   */
  timeout?: number;
  /** Bytes of page cache; 0, the default, gives 8 MiB. */
  poolSize?: number;
  /**
   * How stored strings come back: 'utf8' (the default) as strings when
   * they are UTF-8 and as Buffers otherwise; 'buffer' always as Buffers
   * (map keys stay strings).
   */
  strings?: 'utf8' | 'buffer';
  /** Flushes per commit, as Database.commitFlushes. */
  commitFlushes?: 1 | 2;
}

/** The version of the engine that runs, which is the package's too ("1.1.0"). */
export const version: string;

/** Opens (or creates) the database at the path; a path starting with '@' names a segment configuration file. */
export function open<Root extends VilnorObject | Index<any> = VilnorObject>(
  path: string,
  options?: OpenOptions,
): Database<Root>;

/** The key types of an index. */
export type KeyType = 'int' | 'long' | 'double' | 'boolean' | 'string' | 'object';

/** The keys an index of each key type takes. */
export interface KeyIn {
  int: number;
  long: number | bigint;
  double: number;
  boolean: boolean;
  string: string | Uint8Array;
  object: VilnorObject | Index<any>;
}

/** The keys an index of each key type gives (a long beyond 2**53 as a BigInt, bytes that are not UTF-8 as a Buffer). */
export interface KeyOut {
  int: number;
  long: number | bigint;
  double: number;
  boolean: boolean;
  string: string | Buffer;
  object: VilnorObject;
}

/** Bounds of Index.range(): gt or gte, lt or lte, all optional. */
export interface RangeOptions<K extends KeyType> {
  gt?: KeyIn[K];
  gte?: KeyIn[K];
  lt?: KeyIn[K];
  lte?: KeyIn[K];
  /** Descending key order. */
  reverse?: boolean;
}

/** An open database: one file (or segment configuration) of objects and indices. */
export class Database<Root extends VilnorObject | Index<any> = VilnorObject> {
  private constructor();
  /** The path the database was opened with. */
  readonly path: string;
  /** True once closed. */
  readonly closed: boolean;
  /** How stored strings come back. */
  readonly strings: 'utf8' | 'buffer';
  /** True when opened read-only: every change raises ArgumentError. */
  readonly readonly: boolean;
  /** Stores what changed, commits and closes; closing a closed database does nothing. */
  close(): void;
  /** Stores every changed object and makes every change since the last commit durable, at once. */
  commit(): void;
  /** Throws away every change since the last commit; objects read before are read again on use. */
  rollback(): void;
  refresh(): boolean;
  /** Runs fn: commits when it returns (giving its result), rolls back when it throws. */
  transaction<T>(fn: (db: this) => T): T;
  /** The root object, from which the application reaches everything else (null when none was set). */
  get root(): Root;
  set root(value: VilnorObject | Index<any> | null);
  /** Allocates and stores an object of the class with the fields. */
  create<F extends {[name: string]: Value}>(className: string, fields?: F | Map<string, Value>): VilnorObject & F;
  /** The object under the oid, read, or the index under it; ArgumentError when it names neither. */
  load<T extends VilnorObject | Index<any> = VilnorObject>(oid: number): T;
  /** Writes the object now (commit() does it for every changed object). */
  store(obj: VilnorObject): void;
  /** Deletes an object or drops an index. */
  delete(obj: VilnorObject | Index<any>): void;
  /** A new, empty index; unique (the default) maps a key to one object only. */
  createIndex<K extends KeyType>(keyType: K, options?: {unique?: boolean}): Index<K>;
  /** Collects the objects and indices the root no longer reaches (once per transaction). */
  gc(): void;
  /** Commits, moves what lies near the end of the file down (oids unchanged) and cuts it; the new size in bytes. */
  compact(): number;
  /**
   * Bytes allocated less bytes freed since the last collection above which
   * the engine collects on its own, at most once a transaction; 0 (the
   * default) never; from -2**31 (at the first allocation of each
   * transaction) to 2**31 - 1.
   */
  gcThreshold: number;
  /**
   * Flushes per commit: 1 (the default), the pages and page 0 with a trailer
   * that lets the next open tell a commit a crash cut short; 2, the pages
   * before page 0, for files shared with programs that do not read the trailer.
   */
  commitFlushes: 1 | 2;
}

/**
 * A stored object: its fields read and write as properties (a change is
 * stored at commit). Fields named like the members below are reached
 * through get() and set().
 */
export class VilnorObject {
  private constructor();
  /** The object's identifier in its database. */
  readonly oid: number;
  /** The class name, stored with the fields. */
  className: string;
  /** True once the object was deleted, its creation rolled back, or a collection freed it. */
  readonly deleted: boolean;
  /** The value of a field, or undefined. */
  get(name: string): Value | undefined;
  /** Sets a field; gives the object. */
  set(name: string, value: Value): this;
  /** Whether the object has the field. */
  has(name: string): boolean;
  [field: string]: any;
}

/** A B-tree index: keys of one type mapped to objects, in key order. */
export class Index<K extends KeyType = KeyType, T extends VilnorObject = VilnorObject> {
  private constructor();
  /** The index's identifier in its database. */
  readonly oid: number;
  readonly keyType: K;
  /** True when a key maps to one object only. */
  readonly unique: boolean;
  /** True once the index was dropped, or its creation rolled back. */
  readonly dropped: boolean;
  /** The number of items (counted). */
  readonly size: number;
  /** The object of the key (of equal keys, the newest), or undefined. */
  get(key: KeyIn[K]): T | undefined;
  has(key: KeyIn[K]): boolean;
  /** Inserts an item; a unique index replaces the object of a key it holds. */
  set(key: KeyIn[K], obj: VilnorObject | Index<any>): this;
  /** Inserts an item; false when a unique index holds the key already. */
  add(key: KeyIn[K], obj: VilnorObject | Index<any>): boolean;
  /** Removes the item of the key (and object: an index with equal keys needs it); false when there is none. */
  delete(key: KeyIn[K], obj?: VilnorObject | Index<any>): boolean;
  /** [key, object] pairs in key order between the bounds. */
  range(options?: RangeOptions<K>): IterableIterator<[KeyOut[K], T]>;
  [Symbol.iterator](): IterableIterator<[KeyOut[K], T]>;
  /** Removes every item. */
  clear(): void;
  /** Deletes the index; the objects stay. */
  drop(): void;
}

/** An error the engine reports; code is the engine's error class. */
export class VilnorError extends Error {
  constructor(message: string, code: number);
  readonly code: number;
}
/** The database is closed (1). */
export class NotOpenError extends VilnorError {}
/** The database cannot be opened or created (2). */
export class OpenError extends VilnorError {
  constructor(message: string, code: number, detail?: string);
  /** The engine's reason, also at the end of the message: "PATH: locked by another process" and the like. */
  readonly detail: string | undefined;
}
/** A read, write or flush failed, or damage was found (3). */
export class StorageError extends VilnorError {}
/** A bad argument: an oid that names nothing, a key an index cannot take, a gone object (4). */
export class ArgumentError extends VilnorError {}
/** The database cannot grow any further (5). */
export class FullError extends VilnorError {}
