#!/usr/bin/env python3
"""Eight keywords at once against one keyword, over the latency proxy.

Starts qirvomorvalin-fakesite on a corpus of eight keywords (20 result pages
of 10 questions each) behind qm-latency-proxy, then times the
collector on one keyword and on all eight with --jobs 4. Four jobs at a
time make two rounds, so the batch should take about twice one keyword.

    python3 bench/link/batch_run.py BUILD [RTT_MS] [ROUNDS]

BUILD is a build folder (cli/qirvomorvalin-collect, fakesite/qirvomorvalin-fakesite,
bench/qm-latency-proxy).
"""
import os
import subprocess
import sys
import tempfile
import time

HOST = "wenda.pelquor.com"
KEYWORDS = [f"bench{k}" for k in range(8)]


def start(argv):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    return process, int(process.stdout.readline().split()[1])


def timed(argv):
    start_time = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{argv[0]} exited {result.returncode}: {result.stderr}")
    return time.perf_counter() - start_time


def main() -> int:
    build = sys.argv[1]
    rtt_ms = float(sys.argv[2]) if len(sys.argv) > 2 else 40.0
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    collect = os.path.join(build, "cli", "qirvomorvalin-collect")
    with tempfile.TemporaryDirectory() as scratch:
        corpus = os.path.join(scratch, "corpus.tsv")
        with open(corpus, "w", encoding="utf-8") as f:
            for keyword in KEYWORDS:
                for i in range(200):
                    f.write(f"{keyword}\t{keyword}问题第{i + 1}号\t这是一个用来测量的问题。\n")
        site, site_port = start([os.path.join(build, "fakesite", "qirvomorvalin-fakesite"),
                                 "--port", "0", corpus])
        proxy, port = start([os.path.join(build, "bench", "qm-latency-proxy"),
                             "--rtt-ms", str(rtt_ms), "--target", f"127.0.0.1:{site_port}"])
        route = f"{HOST}:80:127.0.0.1:{port}"
        try:
            for _ in range(rounds):
                one = timed([collect, "-q", "--connect-to", route, KEYWORDS[0]])
                eight = timed([collect, "-q", "--jobs", "4", "--connect-to", route, *KEYWORDS])
                print(f"one keyword {one:.2f} s, eight with --jobs 4 {eight:.2f} s: "
                      f"{eight / (2 * one):.3f} x twice one keyword")
        finally:
            for p in (proxy, site):
                p.terminate()
                p.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
