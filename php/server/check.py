"""PHP's built-in server with four workers, eight concurrent clients and 400
requests, each opening the database, reading or writing, and closing it:
every request must answer "ok" (a warning or a failure shows in the body),
and no write may be lost. Only 127.0.0.1; bounded in count and time.

    python3 php/server/check.py PHP EXTENSION VILNOR_TOOL"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

WORKERS, CLIENTS, REQUESTS = 4, 8, 400


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    php, extension, tool = sys.argv[1:4]
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as work:
        db = os.path.join(work, "served.vdb")
        setup = ("$db = vilnor_open(getenv('VILNOR_SERVER_DB'), 0); $r = vilnor_allocate($db);"
                 "$st = vilnor_beginstore($db, $r, 'Root'); vilnor_storefield($st, 'n', 0); vilnor_endstore($st);"
                 "vilnor_setroot($db, $r); vilnor_close($db);")
        env = dict(os.environ, VILNOR_SERVER_DB=db, PHP_CLI_SERVER_WORKERS=str(WORKERS))
        subprocess.run([php, "-n", "-d", "extension=" + extension, "-r", setup], env=env, check=True)
        port = free_port()
        server = subprocess.Popen([php, "-n", "-d", "extension=" + extension, "-S", "127.0.0.1:%d" % port,
                                   os.path.join(here, "router.php")], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        answers, lock = [], threading.Lock()
        try:
            deadline = time.time() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.05)

            def client(c):
                for i in range(REQUESTS // CLIENTS):
                    kind = "write" if (c + i) % 4 == 0 else "read"
                    url = "http://127.0.0.1:%d/?kind=%s" % (port, kind)
                    try:
                        with urllib.request.urlopen(url, timeout=60) as r:
                            body = r.read().decode()
                            status = r.status
                    except Exception as e:  # noqa: BLE001 - every failure counts
                        body, status = str(e), 0
                    with lock:
                        answers.append((kind, status, body))

            threads = [threading.Thread(target=client, args=(c,)) for c in range(CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            server.terminate()
            server.wait(timeout=30)
        failed = [a for a in answers if a[1] != 200 or not a[2].startswith("ok ")]
        writes = sum(1 for a in answers if a[0] == "write")
        out = subprocess.run([tool, "dump", db], capture_output=True, text=True)
        checked = subprocess.run([tool, "check", db, "--quiet"], capture_output=True, text=True)
        print("php server: %d requests, %d failed, %d writes" % (len(answers), len(failed), writes))
        for a in failed[:5]:
            print("  failed:", a)
        ok = (len(answers) == REQUESTS and not failed and '"n": %d' % writes in out.stdout
              and checked.returncode == 0)
        if '"n": %d' % writes not in out.stdout:
            print("  the root does not hold n = %d:" % writes, out.stdout[:400])
        if checked.returncode != 0:
            print("  check:", checked.stdout, checked.stderr)
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
