#!/usr/bin/python3
"""Tests of bench/run: its parser on the text of the viewer's own formatters, its summary, and its
process handling with a stand-in viewer (sources, Xvfb, clean-up after a normal end and after Ctrl-C).

usage: test_run.py --build-dir DIR --lines PATH-OF-gridlume-bench-lines [unittest options]
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "run")

loader = importlib.machinery.SourceFileLoader("bench_run", RUN)
module_spec = importlib.util.spec_from_loader("bench_run", loader)
bench = importlib.util.module_from_spec(module_spec)
loader.exec_module(bench)

ARGS = None


def fixture_lines():
    out = subprocess.run([ARGS.lines, "fixtures"], capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


def child_kind(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return None
    name = os.path.basename(argv[0]).decode()
    return {"Xvfb": "Xvfb", "gridlume-testsrc": "src", "gridlume-bench-lines": "viewer"}.get(name)


class ParseTest(unittest.TestCase):
    def test_lines_of_the_formatters(self):
        parsed = [bench.parse_line(line) for line in fixture_lines()]
        expected = [
            ("perf", {"frames": 60, "feedRead": 1.5, "uploadDecode": 2.25, "stageCopy": 2.0, "uploadRecord": 0.25,
                      "submitPresent": 5e-05, "idleDelay": 12.0, "frame": 16.667}),
            ("feedperf", [
                {"slot": 1, "status": "live", "upd": 50, "upl": 50, "def": 0, "rep": 10, "skip": 2,
                 "grain": 88512345678},
                {"slot": 2, "status": "nosignal", "upd": 0, "upl": 0, "def": 0, "rep": 60},
                {"slot": 3, "status": "connecting", "upd": 3, "upl": 1, "def": 2, "rep": 57}]),
            ("jitter", [
                {"slot": 1, "upl": 50, "avg": 20.0, "min": 19.0, "max": 21.5, "exp": 20.0},
                {"slot": 2, "upl": 0},
                {"slot": 3, "upl": 1, "exp": 40.0}]),
            ("threadcpu", {"total": 65.0, "threads": [
                {"tid": 100, "name": "gridlume", "percent": 38.0},
                {"tid": 102, "name": "llvmpipe-0", "percent": 25.0},
                {"tid": 101, "name": "my (odd) name", "percent": 2.0}]}),
            ("threadcpu", {"total": 0.0, "threads": []}),
            ("fps", 59.9401),
            ("spike", 31.0),
        ]
        self.assertEqual(parsed, expected)

    def test_other_and_damaged_lines_are_ignored(self):
        perf = fixture_lines()[0]
        for line in ["", "Vulkan context created", perf[:-2], perf + " extra", perf.replace("frames=60", "frames=x"),
                     "FEEDPERF f1:status=live:upd=1", "FEEDPERF f1:status=live:upd=1,upl=1,def=0,rep=0,skip=1",
                     "JITTER f1:upl=2,avg=1ms", "JITTER f1", "THREADCPU total=abc%", "THREADCPU total=1% tid=(x)=1%",
                     "FPS: fast", "FPS: 60 60", "SPIKE frame=ms", "PERFORMANCE", "FPS:60"]:
            with self.subTest(line=line):
                self.assertIsNone(bench.parse_line(line))

    def test_periods_group_their_lines(self):
        lines = fixture_lines()
        perf, feeds, jitter, threads = lines[0:4]
        # A stray second THREADCPU line does not overwrite the period's own; lines before the first
        # PERF line belong to no period.
        log = bench.parse_log([(0.5, jitter), (1.0, perf), (1.1, feeds), (1.2, jitter), (1.3, threads),
                               (1.4, lines[4]), (1.5, lines[5]), (2.0, perf), (2.1, feeds)])
        self.assertEqual([p["t"] for p in log["periods"]], [1.0, 2.0])
        self.assertEqual(log["periods"][0]["threadcpu"]["total"], 65.0)
        self.assertEqual(log["periods"][0]["jitter"][0]["avg"], 20.0)
        self.assertIsNone(log["periods"][1]["jitter"])
        self.assertEqual(log["fps"], [(1.5, 59.9401)])

    def test_network_slots_exit_lines_are_summed(self):
        # The lines RtpFeed writes as its slot goes; a damaged one counts for nothing.
        log = bench.parse_log([(1.0, "RX feed=1 packets=4320 lost=2 malformed=0 drops=7 frames=50"),
                               (1.1, "RX feed=2 packets=100 lost=0 malformed=3 drops=0 frames=1"),
                               (1.2, "RX feed=3 packets=100 lost=0 malformed=0 drops=0"),
                               (1.3, "RX packets=100 lost=0 malformed=0 drops=0 frames=1")])
        self.assertEqual(bench.rx_totals(log["rx"]), {"slots": 2, "packets": 4420, "lost": 2, "malformed": 3,
                                                      "drops": 7, "frames": 51})
        self.assertEqual(log["spikes"], [])
        self.assertIsNone(bench.rx_totals([]))


class SummaryTest(unittest.TestCase):
    def periods(self, count):
        lines = fixture_lines()
        return bench.parse_log([(float(i), text) for i in range(count) for text in lines[0:4]])["periods"]

    def test_figures_of_one_source(self):
        s = bench.summarise(self.periods(2), [59.0, 61.0], 1, sources=1, rate=50.0, grain_bytes=5529600)
        self.assertEqual(s["frames"], 120)
        self.assertAlmostEqual(s["viewerSeconds"], 2.00004)
        self.assertEqual(s["fps"], 60.0)
        self.assertEqual(s["perFrameMs"]["stageCopy"], 2.0)
        self.assertEqual(s["uploads"], 100)
        self.assertAlmostEqual(s["uploadsPerSecond"], 100 / 2.00004)
        self.assertEqual(s["expectedUploadsPerSecond"], 50.0)
        self.assertEqual((s["skippedGrains"], s["deferredUploads"]), (4, 0))
        self.assertEqual(s["feedStatus"], {"live": 2})
        self.assertEqual(s["jitterMs"], {"avg": 20.0, "min": 19.0, "max": 21.5, "expected": 20.0})
        self.assertEqual(s["threadCpuTotalPercent"], 65.0)
        self.assertEqual([(t["name"], t["percent"]) for t in s["threadCpuBusiest"]],
                         [("gridlume", 38.0), ("llvmpipe-0", 25.0), ("my (odd) name", 2.0)])
        self.assertAlmostEqual(s["copyBytesPerSecond"], 2 * 5529600 * 100 / 2.00004, delta=1)

    def test_torn_grains_belong_to_their_period_and_are_not_shown(self):
        lines = fixture_lines()
        self.assertEqual(bench.parse_line("TORN feed=1 grains=2 feed=3 grains=1"), ("torn", {1: 2, 3: 1}))
        self.assertIsNone(bench.parse_line("TORN"))
        self.assertIsNone(bench.parse_line("TORN feed=x grains=1"))
        log = bench.parse_log([(0.0, text) for text in lines[0:4]] + [(0.5, "TORN feed=1 grains=4 feed=2 grains=9")]
                              + [(1.0, text) for text in lines[0:4]])
        self.assertEqual(log["periods"][0]["torn"], {1: 4, 2: 9})
        self.assertIsNone(log["periods"][1]["torn"])
        s = bench.summarise(log["periods"], [], 0, sources=1, rate=50.0, grain_bytes=1)
        self.assertEqual(s["tornGrains"], 4)  # slot 2 is no source
        self.assertAlmostEqual(s["shownPerSecond"], (100 - 4) / 2.00004)

    def test_latency_lines_belong_to_their_period(self):
        lines = fixture_lines()
        self.assertEqual(bench.parse_line("LATENCY slot=2 grains=50 p50=21.5 p99=3e+01 max=31 ms"),
                         ("latency", {"slot": 2, "grains": 50, "p50": 21.5, "p99": 30.0, "max": 31.0}))
        self.assertIsNone(bench.parse_line("LATENCY slot=2 grains=50 p50=21.5 p99=30 max=31"))
        log = bench.parse_log([(0.0, text) for text in lines[0:4]]
                              + [(0.5, "LATENCY slot=1 grains=40 p50=20 p99=30 max=33 ms"),
                                 (0.5, "LATENCY slot=2 grains=99 p50=90 p99=99 max=99 ms")]
                              + [(1.0, text) for text in lines[0:4]]
                              + [(1.5, "LATENCY slot=1 grains=10 p50=25 p99=36 max=36 ms")])
        self.assertEqual([len(p["latency"]) for p in log["periods"]], [2, 1])
        s = bench.summarise(log["periods"], [], 0, sources=1, rate=50.0, grain_bytes=1)
        # Slot 2 is no source; 40 of the 50 grains had a median of 20.
        self.assertEqual(s["latencyMs"], {"grains": 50, "p50": 20.0, "p99": 36.0, "max": 36.0})
        none = bench.summarise(self.periods(1), [], 0, sources=1, rate=50.0, grain_bytes=1)
        self.assertEqual(none["latencyMs"], {"grains": 0, "p50": None, "p99": None, "max": None})

    def test_slots_beyond_the_sources_do_not_count(self):
        s = bench.summarise(self.periods(1), [], 0, sources=3, rate=50.0, grain_bytes=1)
        self.assertEqual((s["uploads"], s["deferredUploads"]), (51, 2))
        self.assertEqual(s["feedStatus"], {"live": 1, "nosignal": 1, "connecting": 1})
        self.assertAlmostEqual(s["fps"], 60 / 1.00002)

    def test_no_period_gives_no_rates(self):
        s = bench.summarise([], [], 0, sources=1, rate=50.0, grain_bytes=1)
        self.assertIsNone(s["uploadsPerSecond"])
        self.assertIsNone(s["perFrameMs"]["frame"])
        self.assertEqual(s["threadCpuBusiest"], [])

    def test_thread_families(self):
        before = {1: ("gridlume", 100), 2: ("llvmpipe-0", 10), 3: ("llvmpipe-1", 20), 4: ("gone", 5)}
        after = {1: ("gridlume", 150), 2: ("llvmpipe-0", 40), 3: ("llvmpipe-1", 50), 5: ("llvmpipe-2", 30),
                 6: ("dbus", 1), 7: ("42", 2)}
        after[8] = ("gridlume", 10)  # a library thread named after the program
        self.assertEqual(bench.thread_families(before, after, 2.0, 100, loop_tid=1), [
            {"name": "llvmpipe", "threads": 3, "cores": 0.45},
            {"name": "loop", "threads": 1, "cores": 0.25},
            {"name": "gridlume", "threads": 1, "cores": 0.05},
            {"name": "42", "threads": 1, "cores": 0.01},
            {"name": "dbus", "threads": 1, "cores": 0.005}])

    def test_sizes_grids_and_rates(self):
        self.assertEqual(bench.grain_bytes_for("1920x1080"), 5529600)
        self.assertEqual(bench.grain_bytes_for("1280x720"), 27 * 128 * 720)  # 1280 pixels: 26.7 groups of 48
        self.assertEqual([bench.grid_for(n) for n in (1, 2, 4, 5, 9, 16)],
                         [(1, 1), (2, 1), (2, 2), (3, 2), (3, 3), (4, 4)])
        self.assertEqual(bench.layout_args("grid", 5), (["--grid", "3x2"], "3x2"))
        self.assertEqual(bench.layout_args("1+12", 13), (["--layout", "1+12"], "1+12"))
        self.assertEqual(bench.parse_rate("30000/1001"), 30000 / 1001)
        self.assertEqual(bench.parse_rate("25"), 25.0)
        self.assertEqual(bench.parse_size("1920x1080"), (1920, 1080))
        for bad in ("", "1920", "0x720", "1280x0", "x720", "1280x", "-1x720", "1280x720x3", "axb"):
            with self.subTest(window=bad), self.assertRaises(ValueError):
                bench.parse_size(bad)
        # The screen holds the window whole, and is never smaller than a 1080p one.
        self.assertEqual([bench.screen_for(w) for w in ((1280, 720), (1920, 1080), (2560, 1440), (1000, 2000))],
                         [(1920, 1080), (1920, 1080), (2560, 1440), (1920, 2000)])


class ProcessTest(unittest.TestCase):
    """The script around a stand-in viewer that writes real perf lines; no window is opened."""

    def command(self, out_dir, *extra):
        return [sys.executable, RUN, "--build-dir", ARGS.build_dir, "--viewer", f"{ARGS.lines} viewer",
                "--out-dir", out_dir, "--warmup", "1", *extra]

    def env(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)  # the script must bring its own X server
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def test_full_run_writes_its_table_and_leaves_nothing_behind(self):
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run(self.command(out, "--counts", "1,2", "--variants", "base,pace", "--seconds", "1"),
                                  capture_output=True, text=True, env=self.env(), timeout=100)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "bench.json")) as f:
                report = json.load(f)
            with open(os.path.join(out, "bench.md")) as f:
                self.assertEqual(f.read(), done.stdout)
            self.assertIn(bench.TABLE_HEAD, done.stdout)
            self.assertEqual([(r["count"], r["variant"]) for r in report["runs"]],
                             [(1, "base"), (1, "pace"), (2, "base"), (2, "pace")])
            for r in report["runs"]:
                self.assertNotIn("error", r)
                self.assertEqual(r["exitCode"], 0)
                # The stand-in reports 50 uploads a second per flow slot and the grid has no others;
                # its frame average is printed to six digits, so its seconds are not exactly 1.
                self.assertAlmostEqual(r["uploadsPerSecond"], 50.0 * r["count"], places=3)
                self.assertEqual(r["feedStatus"], {"live": r["periods"] * r["count"]})
                self.assertGreater(r["rssPeakMiB"], 0)
                self.assertGreaterEqual(r["processCores"], r["loopThreadCores"])
                self.assertGreaterEqual(r["loopThreadCores"], 0)
                self.assertIn("loop", [t["name"] for t in r["threadFamilies"]])
                self.assertGreaterEqual(r["windowSeconds"], 1.0)
            self.assertIn("--pace-uploads", report["runs"][1]["argv"])
            self.assertEqual(report["runs"][2]["grid"], "2x1")
            self.assertFalse(os.path.exists(report["domain"]))
            self.assertTrue(os.path.exists(os.path.join(out, "logs", "n2-pace.out")))

    def test_another_window_size_is_set_before_the_measurement_on_a_screen_it_fits(self):
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run(self.command(out, "--counts", "1", "--variants", "base", "--seconds", "1",
                                               "--window", "2560x1440"),
                                  capture_output=True, text=True, env=self.env(), timeout=100)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "bench.json")) as f:
                report = json.load(f)
            self.assertEqual(report["options"]["window"], "2560x1440")
            self.assertEqual(report["xScreen"], "2560x1440")
            self.assertNotIn("error", report["runs"][0])
            self.assertEqual(report["runs"][0]["windowMeasured"], "2560x1440")
            self.assertIn("- Window: 2560x1440 on an X screen of 2560x1440\n", done.stdout)

    def test_a_layout_takes_no_more_sources_than_it_has_tiles(self):
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run(self.command(out, "--layout", "pip", "--counts", "3"), capture_output=True,
                                  text=True, env=self.env(), timeout=60)
            self.assertEqual(done.returncode, 2)
            self.assertIn("--counts: layout pip has 2 tiles", done.stderr)

    def test_smoke_run_fails_without_perf_lines(self):
        cases = [
            (f"{ARGS.lines} viewer", 0, []),
            ("sh -c 'exec sleep 30' viewer", 1, ["the viewer wrote no PERF line"]),
            ("sh -c 'echo FPS: 60; exit 3' viewer", 1, ["viewer exited with status 3", "no PERF line"]),
        ]
        for viewer, status, messages in cases:
            with self.subTest(viewer=viewer), tempfile.TemporaryDirectory() as out:
                done = subprocess.run([sys.executable, RUN, "--smoke", "--build-dir", ARGS.build_dir,
                                       "--viewer", viewer, "--out-dir", out, "--start-timeout", "3"],
                                      capture_output=True, text=True, env=self.env(), timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                for message in messages:
                    self.assertIn(message, done.stderr)

    def test_ctrl_c_stops_every_child_and_removes_the_domain(self):
        with tempfile.TemporaryDirectory() as out:
            script = subprocess.Popen(self.command(out, "--counts", "4", "--seconds", "60"), env=self.env(),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                domain, deadline = None, time.monotonic() + 60
                for line in script.stderr:
                    m = re.match(r"bench: domain (\S+)", line)
                    domain = m.group(1) if m else domain
                    if "source(s)" in line:
                        break
                self.assertIsNotNone(domain)
                # Xvfb, four sources and the viewer (the flow lister comes and goes in between).
                kinds = {}
                while sorted(kinds.values()) != ["Xvfb", "src", "src", "src", "src", "viewer"]:
                    self.assertLess(time.monotonic(), deadline, kinds)
                    with open(f"/proc/{script.pid}/task/{script.pid}/children") as f:
                        for pid in map(int, f.read().split()):
                            kind = child_kind(pid)
                            if kind:
                                kinds[pid] = kind
                    time.sleep(0.05)
                children = set(kinds)
                script.send_signal(signal.SIGINT)
                rest = script.stderr.read()
                self.assertEqual(script.wait(30), 130)
                self.assertIn("interrupted", rest)
            finally:
                if script.poll() is None:
                    script.kill()
                    script.wait()
                script.stderr.close()
            self.assertEqual([pid for pid in children if alive(pid)], [])
            self.assertFalse(os.path.exists(domain))
            self.assertFalse(os.path.exists(os.path.join(out, "bench.json")))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--lines", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
