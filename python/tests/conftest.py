"""Fixtures of the vilnor tests: a fresh database file per test, and the
hypothesis settings (fewer examples under the sanitizers, where everything
runs several times slower; no example database in the working directory)."""

import os

import pytest
from hypothesis import HealthCheck, settings

import vilnor

settings.register_profile("default", max_examples=60, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("sanitizer", max_examples=12, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("VILNOR_TEST_PROFILE", "default"))

# Under the sanitizers the long-running checks scale down.
SANITIZER = os.environ.get("VILNOR_TEST_PROFILE") == "sanitizer"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "test.vdb")


@pytest.fixture
def db(path):
    d = vilnor.open(path)
    yield d
    d.close()


def reopen(db, **options):
    """Closes the database (which commits) and opens its file again."""
    db.close()
    return vilnor.open(db.path, **options)


def run_python(tmp_path, source, *args, timeout=120):
    """Runs the source as a script in a new interpreter that imports this
    vilnor; returns the finished process with its output as text."""
    import subprocess
    import sys
    script = tmp_path / "script.py"
    script.write_text(source)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, str(script), *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=timeout)
