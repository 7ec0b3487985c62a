"""A database belongs to the process that opened it: a forked child (os.fork,
a multiprocessing worker started by "fork") is refused every use of the
parent's databases, and its close and finalisers free its copy and write
nothing, while the parent goes on with its transaction."""

import gc
import json
import multiprocessing
import os
import subprocess
import warnings

import pytest

import vilnor

BELONGS = "Database belongs to another process"


def tool():
    """The vilnor command of this build (ctest names it)."""
    path = os.environ.get("VILNOR_TOOL")
    if not path:
        pytest.skip("VILNOR_TOOL names the vilnor command; ctest sets it")
    return path


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Parent:
    """A database with a committed state, then a transaction in progress of
    every kind the child might disturb: a changed Object, a new object, an
    index item, an iteration holding an engine iterator."""

    def __init__(self, path):
        self.db = vilnor.open(path)
        db = self.db
        self.idx = db.create_index(int)
        self.root = db.new("Root", n=1)
        self.root["idx"] = self.idx
        self.idx[1] = self.root
        db.root = self.root
        db.commit()
        self.root["n"] = 2
        self.extra = db.new("Extra")
        self.idx[2] = self.extra
        self.walk = iter(self.idx.range())
        assert next(self.walk)[1] is self.root

    def uses(self):
        db, root, idx, extra, walk = self.db, self.root, self.idx, self.extra, self.walk
        return {
            "commit": db.commit, "rollback": db.rollback, "gc": db.gc,
            "root": lambda: db.root, "set root": lambda: setattr(db, "root", None),
            "new": lambda: db.new("Child"), "load": lambda: db.load(root.oid),
            "read a loaded object": lambda: root["n"], "change it": lambda: root.__setitem__("n", 3),
            "list its fields": lambda: list(root), "save": root.save, "store": lambda: db.store(root),
            "reload": root.reload, "delete": lambda: db.delete(extra), "create index": lambda: db.create_index(str),
            "index get": lambda: idx[1], "index add": lambda: idx.add(3, root), "index len": lambda: len(idx),
            "go on iterating": lambda: next(walk), "new iteration": lambda: list(idx),
            "gc_threshold": lambda: setattr(db, "gc_threshold", 5),
            "commit_flushes": lambda: setattr(db, "commit_flushes", 2),
            "with db": db.__enter__, "transaction": lambda: db.transaction().__enter__(),
        }


def in_child(body, folder):
    """Runs body() in a child of os.fork, its standard error sent to a file
    in the folder; returns what body returned (through JSON) and what the
    child printed."""
    read, write = os.pipe()
    printed_to = str(folder / "child-stderr")
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read)
            os.dup2(os.open(printed_to, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
            os.write(write, json.dumps(body()).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    chunks = []
    while chunk := os.read(read, 65536):
        chunks.append(chunk)
    os.close(read)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the child failed"
    with open(printed_to) as f:
        return json.loads(b"".join(chunks)), f.read()


def test_a_forked_child_is_refused_and_writes_nothing(tmp_path):
    path = str(tmp_path / "parent.vdb")
    parent = Parent(path)
    # A second database, which the child only lets go of: its finaliser runs there.
    other = vilnor.open(str(tmp_path / "other.vdb"))
    other.root = other.new("Pending")
    before = file_bytes(path)

    def child():
        wrong = {}
        for name, use in parent.uses().items():
            try:
                use()
                wrong[name] = "no error"
            except vilnor.NotOpenError as e:
                if str(e) != BELONGS:
                    wrong[name] = str(e)
            except Exception as e:  # noqa: BLE001 - reported to the parent
                wrong[name] = repr(e)
        nonlocal other
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            parent.db.close()  # frees the child's copy, without an error
            other = None
            gc.collect()
        return {"wrong": wrong, "warnings": [str(w.message) for w in seen], "closed": parent.db.closed}

    result, printed = in_child(child, tmp_path)
    assert result == {"wrong": {}, "warnings": [], "closed": True}
    assert printed == ""
    assert file_bytes(path) == before, "the child wrote the parent's file"

    # The parent's transaction and iteration are as they were.
    db = parent.db
    assert next(parent.walk)[1] is parent.extra
    db.commit()
    db.close()
    other.close()
    assert subprocess.run([tool(), "check", path], capture_output=True).returncode == 0
    with vilnor.open(path) as db:
        assert db.root["n"] == 2
        assert [o.class_name for _, o in db.root["idx"].range()] == ["Root", "Extra"]
    with vilnor.open(str(tmp_path / "other.vdb")) as db:
        assert db.root.class_name == "Pending"


def worker(db, root, results):
    """A multiprocessing worker given the parent's database and object."""
    outcome = []
    for use in (lambda: db.new("FromWorker"), lambda: root.__setitem__("n", 99), db.commit, lambda: db.root):
        try:
            use()
            outcome.append("no error")
        except vilnor.NotOpenError as e:
            outcome.append(str(e))
    results.put(outcome)
    db.close()


def test_a_multiprocessing_fork_worker_is_refused(tmp_path):
    path = str(tmp_path / "mp.vdb")
    db = vilnor.open(path)
    root = db.new("Root", n=1)
    db.root = root
    db.commit()
    root["n"] = 2  # pending while the worker runs
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    workers = [context.Process(target=worker, args=(db, root, results)) for _ in range(2)]
    for w in workers:
        w.start()
    outcomes = [results.get(timeout=60) for _ in workers]
    for w in workers:
        w.join(60)
        assert w.exitcode == 0
    assert outcomes == [[BELONGS] * 4] * 2
    db.commit()
    db.close()
    assert subprocess.run([tool(), "check", path], capture_output=True).returncode == 0
    with vilnor.open(path) as db:
        assert db.root["n"] == 2


def test_a_child_opens_databases_of_its_own(tmp_path):
    # The rule concerns the parent's handles only: after the fork, a child
    # opens and writes its own database, and the parent's stays whole.
    path = str(tmp_path / "parent.vdb")
    parent = vilnor.open(path)
    parent.root = parent.new("Parent")
    parent.commit()

    def child():
        with vilnor.open(str(tmp_path / "child.vdb")) as own:
            own.root = own.new("Child", pid=os.getpid())
        return "done"

    assert in_child(child, tmp_path) == ("done", "")
    parent.close()
    with vilnor.open(str(tmp_path / "child.vdb")) as own:
        assert own.root.class_name == "Child"
    with vilnor.open(path) as db:
        assert db.root.class_name == "Parent"
