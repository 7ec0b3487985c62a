"""Errors as exceptions, and misuse that must raise instead of crashing."""

import os
import shutil
import subprocess
import sys

import pytest

import vilnor


def test_error_classes():
    classes = [(vilnor.NotOpenError, 1), (vilnor.OpenError, 2), (vilnor.StorageError, 3),
               (vilnor.ArgumentError, 4), (vilnor.FullError, 5)]
    for cls, number in classes:
        assert issubclass(cls, vilnor.Error) and cls.error_class == number
    assert issubclass(vilnor.ArgumentError, ValueError)
    assert not issubclass(vilnor.OpenError, ValueError)


def test_engine_message_reaches_the_exception(db):
    with pytest.raises(vilnor.ArgumentError) as info:
        db.load(12345)
    assert str(info.value) == "Object identifier does not name a stored object"
    assert info.value.error_class == 4
    idx = db.create_index(str)
    with pytest.raises(vilnor.ArgumentError, match="Size of string key is too large"):
        idx["x" * 3000] = db.new("O")


def test_open_failures(tmp_path):
    with pytest.raises(vilnor.OpenError):
        vilnor.open(str(tmp_path / "no" / "such" / "dir.vdb"))
    damaged = tmp_path / "damaged.vdb"
    damaged.write_bytes(os.urandom(3 * 4096))
    with pytest.raises(vilnor.OpenError):
        vilnor.open(str(damaged))
    with pytest.raises(vilnor.OpenError):
        vilnor.open("@" + str(tmp_path / "missing.cfg"))
    with pytest.raises(ValueError):
        vilnor.open(str(tmp_path / "x.vdb"), strings="latin-1")
    with pytest.raises(OverflowError):
        vilnor.open(str(tmp_path / "x.vdb"), 2**32)
    with pytest.raises(TypeError):
        vilnor.open(42)


def test_a_second_open_of_an_open_file_fails(path):
    with vilnor.open(path):
        with pytest.raises(vilnor.OpenError):
            vilnor.open(path)
    vilnor.open(path).close()  # and succeeds once it is closed


def test_paths_may_be_path_objects_or_bytes(tmp_path):
    with vilnor.open(tmp_path / "p.vdb") as db:
        assert db.path == str(tmp_path / "p.vdb")
    with vilnor.open(os.fsencode(tmp_path / "b.vdb")) as db:
        assert db.path == os.fsencode(tmp_path / "b.vdb")


def test_everything_of_a_closed_database_raises(path):
    db = vilnor.open(path)
    loaded = db.new("Loaded", v=1)
    stub = db.new("Holder", child=db.new("Child"))["child"]
    idx = db.create_index(int)
    idx[1] = loaded
    started = iter(idx)
    next(started)
    not_started = idx.range()
    db.close()
    db.close()  # closing again does nothing
    assert db.closed and "closed" in repr(db)
    uses = [
        db.commit, db.rollback, db.gc, db.transaction, lambda: db.new("X"), lambda: db.load(loaded.oid),
        lambda: db.store(loaded), lambda: db.delete(loaded), lambda: db.create_index(int),
        lambda: db.root, lambda: setattr(db, "root", None), lambda: setattr(db, "gc_threshold", 1),
        lambda: db.__enter__(),
        lambda: loaded["v"], lambda: loaded.fields, lambda: loaded.save(), lambda: loaded.reload(),
        lambda: loaded.class_name, lambda: len(loaded), lambda: "v" in loaded, lambda: list(loaded),
        lambda: stub["x"], lambda: stub.class_name,
        lambda: idx[1], lambda: idx.get(1), lambda: len(idx), lambda: 1 in idx, lambda: idx.add(1, loaded),
        lambda: idx.remove(1), idx.clear, idx.drop, lambda: idx.range(), lambda: next(not_started),
        lambda: next(started),
    ]
    for use in uses:
        with pytest.raises(vilnor.NotOpenError):
            use()
    # What needs no database still works.
    assert loaded.oid > 0 and idx.key_type is int and db.gc_threshold == 0
    repr(loaded), repr(stub), repr(idx)


FULL_DISK = """
import os, sys, vilnor
path, ballast = sys.argv[1], sys.argv[2]
db = vilnor.open(path, 1 << 20)
root = db.new("Root", n=0)
db.root = root
db.commit()
with open(ballast, "wb") as f:
    f.write(b"b" * (1 << 20))
try:
    for i in range(100000):
        db.new("Big", data=b"x" * 4000)
        if i % 10 == 0:
            db.commit()
    sys.exit("the file system never filled")
except vilnor.StorageError as e:
    print("raised:", e)
db.rollback()
assert db.root["n"] == 0
os.remove(ballast)  # room again
root["n"] = 5
root.save()
db.commit()
db.close()
with vilnor.open(path) as db:
    assert db.root["n"] == 5
print("recovered")
"""


def test_a_full_file_system_raises_and_rollback_recovers(tmp_path):
    # A 2 MiB tmpfs in a mount namespace of its own, which needs root.
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a small file system of its own")
    mnt = tmp_path / "small"
    mnt.mkdir()
    script = tmp_path / "full.py"
    script.write_text(FULL_DISK)
    probe = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mnt)],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % probe.stderr.decode().strip())
    command = 'mount -t tmpfs -o size=2m tmpfs "$1" && exec "$2" "$3" "$1/db.vdb" "$1/ballast"'
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run(["unshare", "-m", "sh", "-c", command, "sh", str(mnt), sys.executable, str(script)],
                         capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "raised:" in run.stdout and "recovered" in run.stdout
