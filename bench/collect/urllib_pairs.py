#!/usr/bin/env python3
"""The collection run against Python urllib, measured in turn, pair by pair.

    python3 bench/collect/urllib_pairs.py BUILD_DIR [PAIRS]

Each pair: BM_CollectionRunSiteProcess for three repetitions of at least
0.5 s (its median), then bench/collect/urllib_run.py for 5 runs; both talk
to a fresh qirvomorvalin-fakesite program. Prints every pair's ratio
(urllib's time over the run's) and the median over the pairs. Measuring in
turn keeps both in the same minutes of a shared machine's load.
"""
import json
import os
import statistics
import subprocess
import sys


def main() -> int:
    build = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    bench = os.path.join(build, "bench", "collection_run_bench")
    site = os.path.join(build, "fakesite", "qirvomorvalin-fakesite")
    urllib_run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "urllib_run.py")
    ratios = []
    for _ in range(pairs):
        out = subprocess.run([bench, "--benchmark_filter=^BM_CollectionRunSiteProcess",
                              "--benchmark_repetitions=3", "--benchmark_min_time=0.5",
                              "--benchmark_format=json"], capture_output=True, text=True, check=True)
        times = [r["real_time"] for r in json.loads(out.stdout)["benchmarks"]
                 if r.get("run_type") == "iteration"]
        run_ms = statistics.median(times)
        line = subprocess.run([sys.executable, urllib_run, site, "5"], capture_output=True,
                              text=True, check=True).stdout
        urllib_ms = float(line.split()[2])
        ratios.append(urllib_ms / run_ms)
        print(f"run {run_ms:.1f} ms, urllib {urllib_ms:.1f} ms: {ratios[-1]:.2f}", flush=True)
    ordered = sorted(ratios)
    print(f"median {statistics.median(ratios):.2f} over {pairs} pairs "
          f"(quartiles {ordered[len(ordered) // 4]:.2f}-{ordered[3 * len(ordered) // 4]:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
