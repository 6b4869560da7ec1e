"""The Python binding against the C API, each pair timed in one process
through the canned backend over the same generated files:
dvmovie.get_details of 240 titles in 10 batches against dvmovie_get_details
of the same ids; the same with every field of every record read; and
cache-hit get_basic and get_detail against dvmovie_get_basic and
dvmovie_get_detail.

The C side calls the library the package loaded, through ctypes, with the
ids converted once beforehand and outside the package's lock (the benchmark
has one thread): one foreign call per fetch, whose own cost is a microsecond
against milliseconds. Both sides go through the backend the package
installed, so the ratio is what the binding adds: its lock, its argument
checks and the copying of the records.

Usage: bench_binding.py TITLES_PROGRAM [REPETITIONS]. Prints the median of
each side over the repetitions, which follow a warm-up, and their ratio.
"""

from __future__ import annotations

import ctypes
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Callable, List

import dvmovie
from dvmovie import _api

TITLES = 240
BATCH = 24
WARM_UP = 10
DEFAULT_REPETITIONS = 21
HITS = 20000  # cache hits are timed in runs of this many calls


def median(times: List[float]) -> float:
    t = sorted(times)
    n = len(t)
    return t[n // 2] if n % 2 else (t[n // 2 - 1] + t[n // 2]) / 2


def pair(what: str, unit: str, goal: float, repetitions: int, calls: int,
         py: Callable[[], float], native: Callable[[], float]) -> float:
    """Times both sides in turns and prints their medians per call, and the
    ratio; gives the ratio."""
    for _ in range(WARM_UP):
        py()
        native()
    p: List[float] = []
    n: List[float] = []
    for r in range(repetitions):
        # Taking turns at going first evens out drift of the machine.
        if r % 2 == 0:
            p.append(py())
            n.append(native())
        else:
            n.append(native())
            p.append(py())
    scale = 1e3 if unit == "ms" else 1e9
    mp = median(p) / calls * scale
    mn = median(n) / calls * scale
    ratio = mp / mn
    print("  %s" % what)
    print("    %-10s %12.2f %s" % ("Python", mp, unit))
    print("    %-10s %12.2f %s" % ("native", mn, unit))
    verdict = "" if goal <= 0 else "(goal <= %.2f x) %s" % (goal, "ok" if ratio <= goal else "OVER")
    print("    %-10s %10.2f x   %s" % ("ratio", ratio, verdict))
    return ratio


def main(argv: List[str]) -> int:
    if len(argv) not in (2, 3):
        print("usage: bench_binding.py TITLES_PROGRAM [REPETITIONS]", file=sys.stderr)
        return 2
    repetitions = int(argv[2]) if len(argv) > 2 else DEFAULT_REPETITIONS
    work = tempfile.mkdtemp(prefix="dvmovie-py-bench-")
    try:
        out = subprocess.run([argv[1], work, str(TITLES)], check=True, stdout=subprocess.PIPE,
                             universal_newlines=True).stdout
        ids = out.split()
        dvmovie.use_canned(work)
        dvmovie.set_batch_ceiling(BATCH)
        got = dvmovie.get_details(ids)
        if [r.imdb_id for r in got] != ids:
            raise SystemExit("the records are not those of the ids")
        first = ids[0]
        dvmovie.get_basic(first)

        lib = _api._natives.lib  # type: ignore[union-attr]
        c_ids = (ctypes.c_char_p * len(ids))(*[i.encode() for i in ids])
        c_first = first.encode()
        everything = 0xFFFF

        def native_details() -> float:
            start = time.perf_counter()
            rc = lib.dvmovie_get_details(c_ids, len(ids), None, everything)
            took = time.perf_counter() - start
            if rc != 0 or lib.dvmovie_detail_count() != len(ids):
                raise SystemExit("the native fetch failed: %d" % rc)
            return took

        def py_details() -> float:
            start = time.perf_counter()
            records = dvmovie.get_details(ids)
            took = time.perf_counter() - start
            if len(records) != len(ids):
                raise SystemExit("%d records for %d ids" % (len(records), len(ids)))
            return took

        def py_details_read() -> float:
            start = time.perf_counter()
            records = dvmovie.get_details(ids)
            for r in records:
                hash(r)  # reads every field, and every element of every list
            return time.perf_counter() - start

        def hits(call: Callable[[], object]) -> Callable[[], float]:
            def run() -> float:
                start = time.perf_counter()
                for _ in range(HITS):
                    call()
                return time.perf_counter() - start
            return run

        print("Python binding against the C API, canned backend (median of %d, after %d "
              "warm-up rounds):" % (repetitions, WARM_UP))
        pair("get_details of %d titles in %d batches" % (TITLES, TITLES // BATCH), "ms", 2.0,
             repetitions, 1, py_details, native_details)
        pair("the same, every field of every record read", "ms", 0, repetitions, 1,
             py_details_read, native_details)
        pair("cache-hit get_basic", "ns", 0, repetitions, HITS,
             hits(lambda: dvmovie.get_basic(first)),
             hits(lambda: lib.dvmovie_get_basic(c_first, None)))
        pair("cache-hit get_detail", "ns", 0, repetitions, HITS,
             hits(lambda: dvmovie.get_detail(first)),
             hits(lambda: lib.dvmovie_get_detail(c_first, None, everything)))
    finally:
        dvmovie.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
