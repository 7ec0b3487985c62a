"""Vilnor: an embedded, transactional object store.

A database is one file of objects. Each object has an oid (a number), a
class name and fields in order, whose values are None, bool, int, float,
str, bytes, lists and tuples, dicts, and references to other objects,
nested to any depth. One object is the root; the objects the root reaches
are kept, the others are collected by gc(). Indices map keys of one type to
objects, in key order. All changes since the last commit become durable
together, or are rolled back.

    import vilnor

    with vilnor.open("library.vdb") as db:          # commits at the end
        ada = db.new("Person", name="Ada Lovelace", born=1815)
        notes = db.new("Book", title="Notes", year=1843, author=ada)
        by_title = db.create_index(str)
        by_title[notes["title"]] = notes
        db.root = db.new("Library", books=[notes], by_title=by_title)

    with vilnor.open("library.vdb") as db:
        library = db.root
        book = library["by_title"]["Notes"]          # an Object
        print(book["author"]["name"])               # read on first use
        book["year"] = 1842                         # stored at the commit
        for title, book in library["by_title"].range("A", "O"):
            print(title, book.oid)

Values: int is stored in 32 bits when it fits, else in 64 (OverflowError
beyond); str as UTF-8 and bytes as they are, in one string type shared with
the other languages' bindings, so open(path, strings=...) says how stored
strings come back ("auto": str when they are valid UTF-8, else bytes).
Tuples come back as lists. A dict's keys may be of any storable type.

Objects persist as in ZODB: a change made through an Object (obj[name] =
value, del obj[name]) is stored at the next commit() and close(), and
undone by rollback(); a change inside a list or dict of a field needs
obj.changed = True. obj.save() stores at once.

Errors are vilnor.Error with the engine's message and error class, in the
subclasses NotOpenError, OpenError, StorageError, ArgumentError (also a
ValueError) and FullError. A closed database, its objects and indices, and
a dropped index raise instead of doing anything.

One database may be used by several threads: their calls are serialised,
and the interpreter lock is released while the engine reads or writes.
open(path, readonly=True) shares a database with other reading processes,
open(path, timeout=seconds) waits for the lock another process holds. A
database belongs to the process that opened it: a forked child's every use
raises NotOpenError, and its close only frees its copy.
"""

from ._vilnor import (
    ArgumentError,
    Database,
    Error,
    FullError,
    Index,
    IndexRange,
    NotOpenError,
    Object,
    OpenError,
    StorageError,
    Transaction,
    open,
)

from ._vilnor import __version__  # VILNOR_VERSION of the header it was built with

__all__ = [
    "open",
    "Database",
    "Object",
    "Index",
    "IndexRange",
    "Transaction",
    "Error",
    "NotOpenError",
    "OpenError",
    "StorageError",
    "ArgumentError",
    "FullError",
]
