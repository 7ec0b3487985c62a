#!/usr/bin/env python3
"""Counts what one step of make check ran, from its log and exit code:

    check_summary.py KIND LOG RC [JUNIT]
    check_summary.py --self-test

prints "passed failed skipped detail" on one line. KIND says how to read it:

  ctest   the JUnit report of the ctest run: one count a test, and for a test
          that is a pytest or unittest run, the cases it ran in its place
  phpt    the summary of PHP's run-tests.php
  fuzz    one count a fuzz target run
  units=N a script of N checks that ends at the first that fails (one
          count each; a failure counts once)

A step that fails without saying what counts as one failure more than it
reported, so a step that broke before its tests ran is never a pass.
"""
import os
import re
import sys
import tempfile
import xml.etree.ElementTree as ET

PYTEST = re.compile(r"^=*\s*((?:\d+ \w+(?:, )?)+) in [\d.]+s")
UNITTEST_RAN = re.compile(r"^Ran (\d+) tests? in ")
UNITTEST_END = re.compile(r"^(OK|FAILED)(?: \((.*)\))?$")


def pytest_counts(out):
    last = None
    for line in out.splitlines():
        m = PYTEST.match(line.strip())
        if m:
            last = dict((k, int(n)) for n, k in (p.split(" ", 1) for p in m.group(1).split(", ")))
    if last is None:
        return None
    failed = last.get("failed", 0) + last.get("error", 0) + last.get("errors", 0) + last.get("xpassed", 0)
    skipped = last.get("skipped", 0) + last.get("xfailed", 0) + last.get("deselected", 0)
    return last.get("passed", 0), failed, skipped, "pytest"


def unittest_counts(out):
    ran = None
    end = None
    for line in out.splitlines():
        line = line.strip()
        m = UNITTEST_RAN.match(line)
        if m:
            ran = int(m.group(1))
        m = UNITTEST_END.match(line)
        if m and ran is not None:
            end = m
    if ran is None or end is None:
        return None
    parts = dict((k, int(v)) for k, v in (p.split("=") for p in (end.group(2) or "").split(", ") if "=" in p))
    failed = parts.get("failures", 0) + parts.get("errors", 0) + parts.get("unexpected successes", 0)
    skipped = parts.get("skipped", 0) + parts.get("expected failures", 0)
    return ran - failed - skipped, failed, skipped, "unittest"


def ctest(junit):
    passed = failed = skipped = 0
    expanded = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        status = case.get("status")
        out = case.findtext("system-out") or ""
        inner = pytest_counts(out) or unittest_counts(out)
        if inner:
            p, f, s, runner = inner
            if status == "fail" and f == 0:
                f = 1  # killed, timed out or failed after its cases
            passed, failed, skipped = passed + p, failed + f, skipped + s
            expanded.append("%s %d by %s" % (case.get("name"), p + f + s, runner))
        elif status == "run":
            passed += 1
        elif status in ("notrun", "disabled"):
            skipped += 1
        else:
            failed += 1
    return passed, failed, skipped, ("cases of " + ", ".join(expanded)) if expanded else ""


def phpt(log):
    counts = {}
    for line in log.splitlines():
        m = re.match(r"^Tests (\w+)\s*:\s*(\d+)", line.strip())
        if m:
            counts[m.group(1)] = int(m.group(2))
    if not counts:
        return None
    failed = counts.get("failed", 0) + counts.get("borked", 0)
    return counts.get("passed", 0) + counts.get("warned", 0), failed, counts.get("skipped", 0), ""


def fuzz(log):
    targets = re.findall(r"^== (\S+) for ", log, re.M)
    failed = set(re.findall(r"^(\S+) FAILED", log, re.M))
    runs = dict(re.findall(r"^  (\S+) stat::number_of_executed_units: (\d+)", log, re.M))
    detail = ", ".join("%s %s runs" % (t, runs[t]) for t in targets if t in runs)
    return len(targets) - len(failed & set(targets)), len(failed), 0, detail


def count(kind, log, rc, junit=None):
    result = None
    if kind == "ctest":
        try:
            result = ctest(junit)
        except (TypeError, OSError, ET.ParseError):
            result = None
    elif kind == "phpt":
        result = phpt(log)
    elif kind == "fuzz":
        result = fuzz(log)
    elif kind.startswith("units="):
        units = int(kind.split("=")[1])
        result = (units, 0, 0, "") if rc == 0 else (0, 1, 0, "")
    if result is None:
        result = (0, 0, 0, "nothing counted")
    passed, failed, skipped, detail = result
    if rc != 0 and failed == 0:
        failed = 1
        detail = (detail + "; " if detail else "") + "the step failed (exit %d)" % rc
    return passed, failed, skipped, detail


def junit(*cases):
    body = "".join('<testcase name="%s" status="%s"><system-out>%s</system-out></testcase>' % c for c in cases)
    return '<?xml version="1.0"?><testsuite>%s</testsuite>' % body


def self_test():
    """Each kind of report, passing and failing, counts as it should."""
    pytest_ok = "....\n111 passed, 2 skipped in 40.12s\n"
    pytest_bad = "..F.\nFAILED test_x.py::test_y\n1 failed, 110 passed in 65.00s (0:01:05)\n"
    unittest_bad = "Ran 15 tests in 1.4s\n\nFAILED (failures=1, errors=1, skipped=2)\n"
    php = "Tests skipped   :    1 (  7.7%) --------\nTests failed    :    2 ( 15.4%)\nTests passed    :   10 ( 76.9%)\n"
    fuzz_log = ("== config_fuzz for 60s\n  config_fuzz stat::number_of_executed_units: 8000\n"
                "== api_fuzz for 60s\napi_fuzz FAILED; see log\n")
    cases = [
        ("tests pass, skip and fail", "ctest", "", 8,
         junit(("a", "run", ""), ("b", "notrun", ""), ("c", "fail", "boom")), (1, 1, 1)),
        ("pytest cases replace their test", "ctest", "", 0, junit(("python", "run", pytest_ok), ("x", "run", "")),
         (112, 0, 2)),
        ("failed pytest cases", "ctest", "", 8, junit(("python", "fail", pytest_bad)), (110, 1, 0)),
        ("unittest counts", "ctest", "", 8, junit(("cli", "fail", unittest_bad)), (11, 2, 2)),
        ("a runner killed after its cases", "ctest", "", 8,
         junit(("cli", "fail", "Ran 3 tests in 1s\n\nOK\n")), (3, 1, 0)),
        ("no report: the build failed", "ctest", "", 2, None, (0, 1, 0)),
        ("phpt", "phpt", php, 1, None, (10, 2, 1)),
        ("fuzz targets", "fuzz", fuzz_log, 1, None, (1, 1, 0)),
        ("a script passes", "units=2", "", 0, None, (2, 0, 0)),
        ("a script fails", "units=2", "", 1, None, (0, 1, 0)),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, kind, log, rc, report, want in cases:
            path = None
            if report is not None:
                path = os.path.join(tmp, "report.xml")
                with open(path, "w") as f:
                    f.write(report)
            got = count(kind, log, rc, path)[:3]
            if got != want:
                failures += 1
                print("%s: counted %s, not %s" % (name, got, want))
    print("%d of %d self-test cases passed" % (len(cases) - failures, len(cases)))
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    kind, log_path, rc = sys.argv[1], sys.argv[2], int(sys.argv[3])
    log = open(log_path, errors="replace").read()
    print(*count(kind, log, rc, sys.argv[4] if len(sys.argv) > 4 else None))


if __name__ == "__main__":
    main()
