"""A pre-forking server, as Python web servers run: the parent forks its
workers before any database is open, and each request of a worker opens
the database, reads or writes, and closes it. Readers open shared and do not
wait at all (timeout 0), so a read that had to wait for a writer fails;
writers open shared and wait for each other. Every request must succeed and
no write may be lost."""

import os
import signal
import socket
import subprocess
import threading

import pytest

import vilnor

WORKERS = 4
CLIENTS = 8
REQUESTS = 400


def serve(listener, path):
    """A worker: answers one line per connection, until the parent ends it."""
    while True:
        conn, _ = listener.accept()
        with conn:
            kind = conn.makefile("r").readline().strip()
            try:
                if kind == "write":
                    db = vilnor.open(path, shared=True, timeout=30.0)
                    root = db.root
                    root["n"] = root["n"] + 1
                    # A reader of this process opens beside the open
                    # transaction, without waiting.
                    beside = vilnor.open(path, readonly=True, shared=True)
                    seen = beside.root["n"]
                    beside.close()
                    db.close()
                    answer = "ok %d %d" % (root_value(path), seen)
                else:
                    db = vilnor.open(path, readonly=True, shared=True)
                    answer = "ok %d" % db.root["n"]
                    db.close()
            except vilnor.Error as e:
                answer = "failed: %s" % e
            conn.sendall((answer + "\n").encode())


def root_value(path):
    db = vilnor.open(path, readonly=True, shared=True)
    try:
        return db.root["n"]
    finally:
        db.close()


def ask(port, kind):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall((kind + "\n").encode())
        return s.makefile("r").readline().strip()


def test_a_pre_forking_server_answers_every_request(tmp_path):
    path = str(tmp_path / "served.vdb")
    db = vilnor.open(path)
    db.root = db.new("Root", n=0)
    db.close()

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    workers = []
    for _ in range(WORKERS):
        pid = os.fork()
        if pid == 0:
            try:
                signal.alarm(120)
                serve(listener, path)
            finally:
                os._exit(0)
        workers.append(pid)
    listener.close()

    answers = []
    lock = threading.Lock()

    def client(c):
        for i in range(REQUESTS // CLIENTS):
            kind = "write" if (c + i) % 4 == 0 else "read"
            a = ask(port, kind)
            with lock:
                answers.append((kind, a))

    try:
        threads = [threading.Thread(target=client, args=(c,)) for c in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for pid in workers:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)

    failed = [a for a in answers if not a[1].startswith("ok ")]
    assert (len(answers), failed) == (REQUESTS, [])
    writes = sum(1 for kind, _ in answers if kind == "write")
    final = vilnor.open(path, readonly=True)
    assert final.root["n"] == writes
    final.close()
    tool = os.environ.get("VILNOR_TOOL")  # ctest names the command of the build
    if tool:
        assert subprocess.run([tool, "check", path], capture_output=True).returncode == 0


def test_a_read_transaction_of_a_shared_reader_reads_the_latest_commit(path):
    w = vilnor.open(path, shared=True)
    w.root = w.new("Root", n=1)
    w.commit()
    r = vilnor.open(path, readonly=True, shared=True)
    assert r.root["n"] == 1
    w.root["n"] = 2
    assert r.root["n"] == 1  # not committed
    w.commit()  # the idle reader is left behind, and evicted
    with pytest.raises(vilnor.StorageError, match="no longer kept: refresh"):
        r.root
    with r.transaction():
        assert r.root["n"] == 2
    assert r.refresh() is False
    w.close()
    r.close()
