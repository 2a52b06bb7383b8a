"""What every part of the benchmark needs: its folders, units and log line.
Importing it also puts tests/ on sys.path for the shared harness."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
ROOT = os.path.dirname(BENCH)
PEERS = os.path.join(BENCH, "peers")
RESULTS = os.path.join(BENCH, "results")
LOCAL_RESULTS = os.path.join(RESULTS, "local")

if os.path.join(ROOT, "tests") not in sys.path:
    sys.path.insert(0, os.path.join(ROOT, "tests"))

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
REQUEST_TIMEOUT_S = 300


def log(*args):
    print(*args, flush=True)


def fmt_mib(n):
    return f"{n / MIB:.1f}"
