#!/usr/bin/env python3
"""Ratios of benchmarks to a baseline over many interleaved rounds.

    bench/rounds.py BINARY FILTER ROUNDS MIN_TIME BASELINE[,BASELINE...]

Each round runs every benchmark of FILTER three times, interleaved, each
repetition for at least MIN_TIME seconds; a ratio is a benchmark's median
over a baseline's median of the same round and the same argument (the part
of the name after the first '/'). Printed: the median time of each
benchmark over the rounds, and the median ratio with its quartiles. On a
shared virtual machine, ratios of the same round hold much better than
times measured minutes apart.
"""
import json, subprocess, sys, statistics, collections
binary, flt, rounds, min_time = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
bases = sys.argv[5].split(",")
ratios = collections.defaultdict(list)
times = collections.defaultdict(list)
for _ in range(rounds):
    out = subprocess.run([binary, f"--benchmark_filter={flt}", "--benchmark_repetitions=3",
                          "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={min_time}",
                          "--benchmark_format=json"], capture_output=True, text=True).stdout
    per = collections.defaultdict(list)
    for r in json.loads(out)["benchmarks"]:
        if r.get("run_type") == "iteration":
            per[r["run_name"]].append(r["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[r["time_unit"]])
    med = {k: statistics.median(v) for k, v in per.items()}
    for k, v in med.items():
        times[k].append(v)
        name, _, arg = k.partition("/")
        for base in bases:
            bk = base + ("/" + arg if arg else "")
            if bk in med and bk != k:
                ratios[(k, base)].append(v / med[bk])
def q(v):
    v = sorted(v); return v[len(v)//4], statistics.median(v), v[(3*len(v))//4]
for k in sorted(times):
    lo, m, hi = q(times[k]); print(f"{k:55s} median {m:9.3f} ms  (quartiles {lo:.3f}-{hi:.3f})")
for (k, base) in sorted(ratios):
    lo, m, hi = q(ratios[(k, base)]); print(f"{k:55s} / {base:28s} {m:.2f}  ({lo:.2f}-{hi:.2f})")
