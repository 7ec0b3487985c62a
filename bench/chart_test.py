#!/usr/bin/env python3
"""vilnor-bench --svg at a tiny size: the chart shows, per workload, each
store's best rate as the JSON report gives it, as a bar whose length is the
rate relative to the fastest store of the workload, the spread of the runs
as a line from the slowest run to the bar's end, and the engine's ratio to
the faster peer. No timing is judged.

usage: chart_test.py VILNOR_BENCH DIR
"""
import json
import os
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

BENCH, DIR = sys.argv.pop(1), sys.argv.pop(1)
SVG = "{http://www.w3.org/2000/svg}"
# The JSON report's key of each workload the chart names.
KEYS = {
    "1 store N, one commit": "store", "2 load random, reopened": "load_reopened",
    "2 load random, warm": "load_warm", "3 int index insert+commit": "int_insert",
    "3 int index lookup": "int_lookup", "3 int index scan": "int_scan",
    "4 string index insert+commit": "string_insert", "4 string index lookup": "string_lookup",
    "5 small transactions": "small_txn", "6 gc (collect+commit)": "gc",
}
TITLE = re.compile(r"(\w+), (.+): (\d+) per second \(slowest run (\d+)\)$")


class ChartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(DIR, exist_ok=True)
        out = subprocess.run([BENCH, "-n", "300", "--small-txns", "5", "--repeat", "2", "--json", "--dir", DIR,
                              "--svg", DIR], check=True, capture_output=True, text=True).stdout
        cls.run_ = json.loads(out)["runs"][0]
        cls.svg = ET.parse(os.path.join(DIR, "vilnor-bench-300.svg")).getroot()

    def bars(self):
        out = {}
        for rect in self.svg.iter(SVG + "rect"):
            title = rect.findtext(SVG + "title")
            if title:
                store, step, rate, slowest = TITLE.match(title).groups()
                out[(store, KEYS[step])] = (float(rect.get("x")), float(rect.get("width")), float(rect.get("y")),
                                            int(rate), int(slowest))
        return out

    def test_every_rate_of_the_report_is_a_bar_of_its_length(self):
        bars = self.bars()
        stores = self.run_["stores"]
        rates = {(s, k): v["rate"] for s, figures in stores.items() for k, v in figures.items() if isinstance(v, dict)}
        self.assertEqual(set(bars), set(rates))
        self.assertEqual({s for s, _ in rates}, {"vilnor", "sqlite", "lmdb"})
        for key in {k for _, k in rates}:
            row = {s: bars[(s, k)] for s, k in bars if k == key}
            best = max(rates[(s, key)] for s in row)
            full = max(w for _, w, _, _, _ in row.values())
            for store, (x, width, _, rate, slowest) in row.items():
                self.assertAlmostEqual(rate, rates[(store, key)], delta=1)
                self.assertAlmostEqual(width / full, rates[(store, key)] / best, delta=0.002, msg=(store, key))
                self.assertLessEqual(slowest, rate)

    def test_the_spread_runs_from_the_slowest_run_to_the_bar_end(self):
        lines = [(float(l.get("x1")), float(l.get("x2")), float(l.get("y1"))) for l in self.svg.iter(SVG + "line")]
        spreads = 0
        for (store, key), (x, width, y, rate, slowest) in self.bars().items():
            if slowest >= rate:
                continue
            spreads += 1
            mid = [l for l in lines if abs(l[2] - (y + 6)) < 0.01 and abs(l[1] - (x + width)) < 0.11]
            self.assertEqual(len(mid), 1, (store, key))
            self.assertAlmostEqual(mid[0][0] - x, width * slowest / rate, delta=0.2)
        self.assertGreater(spreads, 0)  # two runs of a tiny workload never take the same time everywhere

    def test_the_engine_against_the_faster_peer(self):
        texts = [t.text for t in self.svg.iter(SVG + "text")]
        shown = sorted(float(t[:-1]) for t in texts if re.fullmatch(r"\d+\.\d\dx", t))
        want = sorted(round(q, 2) for q in self.run_["ratio_vs_faster_peer"].values())
        self.assertEqual(len(shown), len(want))
        for a, b in zip(shown, want):
            self.assertAlmostEqual(a, b, delta=0.011)


if __name__ == "__main__":
    unittest.main(verbosity=1)
