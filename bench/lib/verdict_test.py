#!/usr/bin/python3
"""The benchmark's verdict rules on made-up rounds: a noisy run of the same
build must not read as worse, a slower build must, and a case's tuned peer
follows from the case alone."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import Case, all_cases  # noqa: E402
from common import GIB, MIB  # noqa: E402
from targets import baseline_targets, evaluate  # noqa: E402
from verdict import Rounds, not_worse, paired_ratios  # noqa: E402

STEADY = [100, 101, 99, 100, 102]

# committed rounds, this run's rounds (speeds, higher is better), met?
NOT_WORSE = [
    ("the same rounds", STEADY, STEADY, True),
    ("faster", STEADY, [130, 128, 131, 129, 130], True),
    ("one stray slow round", STEADY, [100, 55, 101, 99, 100], True),
    ("one stray fast round", STEADY, [100, 160, 101, 99, 100], True),
    # Rounds scattered by a busy machine, the same build: the medians
    # differ by 8%, the rounds by more.
    ("noisy rounds, same build", [100, 90, 110, 105, 95], [92, 85, 99, 94, 90], True),
    ("noisy committed run, same build", [100, 80, 115, 95, 105], [96, 97, 95, 96, 97], True),
    ("within the least slack", [100], [98], True),
    ("beyond the least slack", [100], [96], False),
    ("a fifth slower, steady rounds", STEADY, [80, 81, 79, 80, 82], False),
    ("a tenth slower, steady rounds", STEADY, [90, 91, 89, 90, 91], False),
    ("twice as slow, noisy rounds", [100, 90, 110, 105, 95], [50, 45, 55, 52, 48], False),
]


class NotWorse(unittest.TestCase):
    def test_table(self):
        for name, old, new, want in NOT_WORSE:
            with self.subTest(name):
                met, least = not_worse(Rounds(new), Rounds(old))
                self.assertEqual(met, want, f"least allowed {least:.1f}, median {Rounds(new).median()}")

    def test_noisy_run_does_not_flip_on_reordering(self):
        # The same rounds in any order give the same verdict.
        old, new = [100, 90, 110, 105, 95], [92, 85, 99, 94, 90]
        for shift in range(len(new)):
            self.assertTrue(not_worse(Rounds(new[shift:] + new[:shift]), Rounds(old))[0])


class PairedRatios(unittest.TestCase):
    def test_rounds(self):
        # a's and b's times per round; a's speed over b's per round.
        rows = [
            # A slow moment of the machine falls on both in the same round.
            ("steady through noise", [1.0, 1.5, 1.0, 1.6, 1.0], [2.0, 3.0, 2.0, 3.2, 2.0], 2.0, (2.0, 2.0)),
            ("b faster", [2.0, 2.0, 2.0], [1.0, 1.0, 1.5], 0.5, (0.5, 0.75)),
            ("unequal counts pair the first rounds", [1.0, 1.0, 9.0], [3.0, 3.0], 3.0, (3.0, 3.0)),
        ]
        for name, a, b, median, band in rows:
            with self.subTest(name):
                r = paired_ratios(a, b)
                self.assertAlmostEqual(r.median(), median)
                self.assertEqual(tuple(round(x, 6) for x in r.band()), band)
        self.assertIsNone(paired_ratios([], [1.0]))


class TunedPeer(unittest.TestCase):
    def test_buffer_follows_the_case(self):
        rows = [
            (Case("s", "4 KiB", "small", requests=10, clients=1), "128k"),
            (Case("f", "1 MiB", "single", size=MIB), "1m"),
            (Case("g", "1 GiB", "single", size=GIB), "1m"),
            (Case("form", "form", "form"), "1m"),
        ]
        for case, want in rows:
            with self.subTest(case.title):
                self.assertEqual(case.tuned, want)
                self.assertIn(f"nginx-php-{want}", case.systems)
                self.assertEqual(len([k for k in case.systems if k.startswith("nginx-php")]), 2)

    def test_every_client_count_has_its_case_with_the_peers(self):
        by_clients = {c.clients: c for c in all_cases(False) if c.key == "small" or c.key.startswith("clients")}
        self.assertEqual(sorted(by_clients), [1, 2, 4, 8, 16])
        for c in by_clients.values():
            self.assertTrue({"brimly", "nginx-php", "nginx-php-128k", "nginx-put-128k"} <= set(c.systems))


def small_result(walls, requests=2000):
    return {"wall": sorted(walls)[len(walls) // 2], "walls": walls, "requests": requests,
            "rps": requests / sorted(walls)[len(walls) // 2], "mbps": 1.0}


class Evaluate(unittest.TestCase):
    def row(self, rows, label):
        return next(r for r in rows if r[0] == label)

    def test_own_speed_against_committed(self):
        label = "4 KiB uploads, 8 clients: Brimly's own speed (not worse than committed)"
        committed = {"results": {"small": {"brimly": small_result([0.33, 0.34, 0.33, 0.32, 0.33])}}}
        rows = [
            ("same build, a stray slow round", [0.33, 0.60, 0.33, 0.34, 0.32], "met"),
            ("a quarter slower", [0.42, 0.43, 0.41, 0.42, 0.42], "MISSED"),
        ]
        for name, walls, want in rows:
            with self.subTest(name):
                got = self.row(evaluate({"small": {"brimly": small_result(walls)}}, committed), label)
                self.assertEqual(got[3], want, got)
        # Without a committed figure the speed is reported only.
        got = self.row(evaluate({"small": {"brimly": small_result([0.33])}}, {"results": {}}), label)
        self.assertEqual(got[3], "reported")

    def test_ratio_target_reads_the_rounds_median(self):
        label = "4 KiB uploads: Brimly / nginx + PHP-FPM tuned, req/s (stretch 1.5×)"
        # Brimly is 1.2× the peer in four rounds of five; the medians of
        # the two systems' times, taken apart, would give 0.4×.
        brimly = [0.30, 0.30, 0.30, 0.10, 0.10]
        peer = [0.36, 0.36, 0.12, 0.12, 0.12]
        got = self.row(evaluate({"small": {"brimly": small_result(brimly),
                                           "nginx-php-tuned": small_result(peer)}}, None), label)
        self.assertEqual(got[3], "met")
        self.assertTrue(got[1].startswith("1.200×"), got)

    def test_baseline_rows_of_every_case(self):
        # Brimly over a second build in the same rounds, also in the idle
        # case, whose own rows read the peer's figures.
        idle = {"wall": 0.004, "walls": [0.004, 0.005], "open": 10000, "rss_delta": 0, "upload_error": None}
        results = {"idle": {"brimly": idle, "brimly-baseline": dict(idle, walls=[0.008, 0.010])},
                   "small": {"brimly": small_result([0.30, 0.33]), "brimly-baseline": small_result([0.33, 0.33])}}
        rows = evaluate(results, None, baseline_targets([("idle", "10,000 idle connections, then a 1 MiB upload"),
                                                          ("small", "4 KiB uploads")]))
        got = self.row(rows, "10,000 idle connections, then a 1 MiB upload: Brimly / the baseline build")
        self.assertEqual((got[1], got[3]), ("2.000× (2.00–2.00)", "reported"))
        got = self.row(rows, "4 KiB uploads: Brimly / the baseline build")
        self.assertEqual(got[1], "1.050× (1.00–1.10)")


if __name__ == "__main__":
    unittest.main()
