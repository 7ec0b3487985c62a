"""The documentation a Python programmer reads: help(vilnor), the
docstrings, the type stubs matching what the module has, and the example."""

import ast
import os
import pydoc
import subprocess
import sys
import warnings

import vilnor

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(HERE, "..", "vilnor", "__init__.pyi")
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "python_example.py")
README = os.path.join(HERE, "..", "README.md")
CLASSES = [vilnor.Database, vilnor.Object, vilnor.Index, vilnor.IndexRange, vilnor.Transaction]


def public(cls):
    return {n for n in vars(cls) if not n.startswith("_")}


def test_help_reads_well():
    text = pydoc.render_doc(vilnor, renderer=pydoc.plaintext)
    for needed in ("embedded, transactional object store", "class Database", "class Object", "class Index",
                   "open(path, pool_size=0", "create_index(key_type, unique=True)", "range(lo=None, hi=None",
                   "ArgumentError"):
        assert needed in text, needed
    for cls in CLASSES:
        assert cls.__module__ == "vilnor" and cls.__doc__
        for name in public(cls):
            assert getattr(cls, name).__doc__, "%s.%s" % (cls.__name__, name)


def test_stubs_name_what_the_module_has():
    tree = ast.parse(open(STUBS).read())
    stub_classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    stub_functions = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert set(vilnor.__all__) == (set(stub_classes) | stub_functions)
    for cls in CLASSES:
        body = stub_classes[cls.__name__].body
        names = {n.name for n in body if isinstance(n, ast.FunctionDef)}
        names |= {n.target.id for n in body if isinstance(n, ast.AnnAssign)}
        assert {n for n in names if not n.startswith("_")} == public(cls), cls.__name__


def test_example_runs(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, EXAMPLE, str(tmp_path / "example.vdb")], capture_output=True, text=True,
                         env=env, check=True).stdout
    assert "Analytical library, 3 books" in out
    assert "after the rollback: 1843, translated by Ada Lovelace" in out


def test_readme_tour_runs(tmp_path, monkeypatch, capsys):
    text = open(README, encoding="utf-8").read()
    blocks = [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]
    assert len(blocks) >= 4
    monkeypatch.chdir(tmp_path)
    scope = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), scope)
    out = capsys.readouterr().out
    assert "Economy" in out and "1842 4 True" in out


def test_readme_tour_passes_mypy_strict(tmp_path, monkeypatch):
    # Against the stubs of the package under test, as a user's checker sees it.
    from mypy import api
    text = open(README, encoding="utf-8").read()
    tour = tmp_path / "tour.py"
    tour.write_text("\n".join(b.split("```", 1)[0] for b in text.split("```python\n")[1:]))
    monkeypatch.setenv("MYPYPATH", os.path.dirname(os.path.dirname(vilnor.__file__)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # of mypy's own imports
        out, err, status = api.run(["--strict", "--cache-dir", str(tmp_path / "cache"), str(tour)])
    assert status == 0, out + err


def test_module_docstring_tour_runs(tmp_path, monkeypatch, capsys):
    code = "\n".join(line[4:] for line in vilnor.__doc__.splitlines() if line.startswith("    "))
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "vilnor.__doc__", "exec"), {})
    assert "Ada Lovelace" in capsys.readouterr().out
