"""Opening: read-only opens that several processes share, writers that wait
for the lock, the reason a failed open gives, and how commits flush."""

import os

import pytest

import vilnor
from conftest import run_python

OPEN_MESSAGE = "Failed to create database file"


def make(path, n=1):
    with vilnor.open(path) as db:
        db.root = db.new("Root", n=n, tags=["a"])


# A process that opens the database as told, prints what it read, and
# holds it open until its standard input closes.
HOLDER = """
import sys, vilnor
path, readonly, timeout = sys.argv[1], sys.argv[2] == "ro", float(sys.argv[3])
try:
    db = vilnor.open(path, readonly=readonly, timeout=timeout)
except vilnor.OpenError as e:
    print("refused:", e.detail.split(": ")[-1], flush=True)
    sys.exit(0)
print("open", db.root["n"], flush=True)
sys.stdin.read()
db.close()
"""


def start_holder(tmp_path, path, mode, timeout=0.0):
    import subprocess
    import sys
    script = tmp_path / "holder.py"
    script.write_text(HOLDER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, str(script), path, mode, str(timeout)], env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def finish(holder):
    holder.stdin.close()
    assert holder.wait(60) == 0


def test_readers_share_the_database_across_processes(tmp_path, path):
    make(path, n=7)
    with vilnor.open(path, readonly=True) as mine:
        others = [start_holder(tmp_path, path, "ro") for _ in range(2)]
        assert [h.stdout.readline() for h in others] == ["open 7\n"] * 2
        assert mine.root["n"] == 7
        # A writer is refused while readers hold the database.
        assert run_python(tmp_path, HOLDER, path, "rw", 0).stdout == "refused: locked by another process\n"
        for h in others:
            finish(h)
    # A reader is refused while a writer holds it.
    writer = start_holder(tmp_path, path, "rw")
    assert writer.stdout.readline() == "open 7\n"
    with pytest.raises(vilnor.OpenError) as info:
        vilnor.open(path, readonly=True)
    assert info.value.detail == path + ": locked by another process"
    finish(writer)


def test_a_writer_waits_for_a_writer_and_times_out(tmp_path, path):
    make(path)
    with vilnor.open(path) as db:
        # Another process waits as long as it was told, then gives up.
        waited = run_python(tmp_path, HOLDER, path, "rw", 0.3)
        assert waited.stdout == "refused: timed out waiting for the lock held by another process\n"
        waiting = start_holder(tmp_path, path, "rw", timeout=60)
        db.root["n"] = 2
    # The waiting writer opens once this one closed, and sees its commit.
    assert waiting.stdout.readline() == "open 2\n"
    finish(waiting)
    # In this process too, the lock another process holds makes the open wait.
    holder = start_holder(tmp_path, path, "rw")
    assert holder.stdout.readline() == "open 2\n"
    with pytest.raises(vilnor.OpenError) as info:
        vilnor.open(path, timeout=0.05)
    assert str(info.value) == OPEN_MESSAGE + ": " + path + ": timed out waiting for the lock held by another process"
    finish(holder)


def test_a_read_only_database_refuses_every_change(path):
    make(path)
    with vilnor.open(path) as db:
        db.root["idx"] = db.create_index(int)
        db.root["idx"][1] = db.root
    before = open(path, "rb").read()
    db = vilnor.open(path, readonly=True)
    assert db.readonly
    root = db.root
    idx = root["idx"]
    changes = {
        "field": lambda: root.__setitem__("n", 2), "delete field": lambda: root.__delitem__("n"),
        "class_name": lambda: setattr(root, "class_name", "Other"), "fields": lambda: setattr(root, "fields", {}),
        "changed": lambda: setattr(root, "changed", True), "save": root.save, "store": lambda: db.store(root),
        "new": lambda: db.new("X"), "delete": lambda: db.delete(root), "root": lambda: setattr(db, "root", None),
        "create_index": lambda: db.create_index(str), "index add": lambda: idx.add(2, root),
        "index remove": lambda: idx.remove(1, root), "index clear": idx.clear, "index drop": idx.drop,
        "gc": db.gc,
    }
    for name, change in changes.items():
        with pytest.raises(vilnor.ArgumentError, match="^Database is opened read-only$"):
            change()
        assert root["n"] == 1 and root.class_name == "Root", name
    assert not root.changed
    # Reads go on; commit and rollback have nothing to do.
    assert [k for k, _ in idx.range()] == [1] and root["tags"] == ["a"]
    db.commit()
    db.rollback()
    assert root["n"] == 1
    db.close()
    assert open(path, "rb").read() == before


def test_a_timeout_is_a_number_of_seconds(path):
    for timeout in (-1, -0.001, float("nan"), float("inf"), 4294968):
        with pytest.raises(ValueError, match="timeout"):
            vilnor.open(path, timeout=timeout)
    with pytest.raises(TypeError):
        vilnor.open(path, timeout="1")
    assert not os.path.exists(path)
    vilnor.open(path, timeout=2).close()  # an int is seconds too


def test_a_failed_open_tells_why(tmp_path, path):
    make(path)
    folder = tmp_path / "folder"
    folder.mkdir()
    cases = [
        (str(tmp_path / "missing" / "x.vdb"), {}, "no such folder"),
        (str(folder), {}, "is a directory"),
        ("/dev/null", {}, "is not a regular file"),
        (str(tmp_path / "absent.vdb"), {"readonly": True}, "no such file"),
        (path + "/x.vdb", {}, "a part of the path is not a folder"),
    ]
    for where, options, reason in cases:
        with pytest.raises(vilnor.OpenError) as info:
            vilnor.open(where, **options)
        assert info.value.detail == where + ": " + reason
        assert str(info.value) == OPEN_MESSAGE + ": " + where + ": " + reason
        assert info.value.error_class == 2
    # Held by this process, too: the second open is refused with the reason.
    with vilnor.open(path):
        with pytest.raises(vilnor.OpenError) as info:
            vilnor.open(path)
        assert info.value.detail == path + ": locked by another process"
    # Errors of other kinds carry no detail.
    with vilnor.open(path) as db, pytest.raises(vilnor.ArgumentError) as info:
        db.load(12345)
    assert info.value.detail is None


def trailer(path):
    """Bytes 92 to 511 of page 0: the commit trailer of a one-flush commit."""
    with open(path, "rb") as f:
        return f.read(512)[92:]


def test_commit_flushes_reach_the_engine(path):
    db = vilnor.open(path)
    assert db.commit_flushes == 1
    for flushes, has_trailer in [(2, False), (1, True), (2, False)]:
        db.commit_flushes = flushes
        db.new("Commit", flushes=flushes)
        db.commit()
        assert db.commit_flushes == flushes
        assert any(trailer(path)) == has_trailer
    for wrong in (0, 3, -1, 2**40):
        with pytest.raises(vilnor.ArgumentError, match="Commit flushes must be 1 or 2"):
            db.commit_flushes = wrong
        assert db.commit_flushes == 2
    with pytest.raises(TypeError):
        db.commit_flushes = "2"
    db.close()
    with pytest.raises(vilnor.NotOpenError):
        db.commit_flushes = 1
    # Only for the handle: the next open starts with one flush again.
    with vilnor.open(path) as db:
        assert db.commit_flushes == 1
