#!/usr/bin/env python3
"""What the store costs and what --new saves, through the real programs.

  1. Processor time: a batch of 200 keywords (45 questions each, on 5 result
     pages: 11,000 requests) on loopback, without a store and with a new
     store (--db), the collector's user + system time from wait4; rounds
     alternate the two.
  2. Over a link: a batch of 20 keywords with --jobs 4 through
     qm-latency-proxy, first with a new store, then again with --new on the
     unchanged site: requests sent (the summary's) and the time against the
     first run.
  3. A store of a million questions (bench/store's, made by store_bench):
     a --new run of one keyword against a copy of it, against an empty
     store.

    python3 bench/store_run.py BUILD [RTT_MS] [ROUNDS]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The figures come from the English summary.
ENV = dict(os.environ, LC_ALL="C")

HOST = "wenda.pelquor.com"
QUESTIONS = 45


def start(argv):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    return process, int(process.stdout.readline().split()[1])


def collect(build, port, *args):
    """Seconds, processor seconds (user + system of the collector and its
    children), and requests sent."""
    argv = [os.path.join(build, "cli", "qirvomorvalin-collect"), "--connect-to",
            f"{HOST}:80:127.0.0.1:{port}", *args]
    begin = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               env=ENV)
    err = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - begin
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"collector exited {os.waitstatus_to_exitcode(status)}: {err}")
    requests = int(re.search(r"of ([0-9]+) requests? failed", err).group(1))
    return seconds, usage.ru_utime + usage.ru_stime, requests


def corpus_of(path, keywords):
    with open(path, "w", encoding="utf-8") as f:
        for keyword in keywords:
            for i in range(QUESTIONS):
                f.write(f"{keyword}\t{keyword}问题第{i + 1}号\t这是一个用来测量的问题。\n")


def main() -> int:
    build = sys.argv[1]
    rtt_ms = float(sys.argv[2]) if len(sys.argv) > 2 else 40.0
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    site_program = os.path.join(build, "fakesite", "qirvomorvalin-fakesite")
    with tempfile.TemporaryDirectory() as scratch:
        keywords = [f"store{k}" for k in range(200)]
        corpus = os.path.join(scratch, "corpus.tsv")
        corpus_of(corpus, keywords)
        site, port = start([site_program, "--port", "0", corpus])
        try:
            print("1. 200 keywords on loopback, processor time of the collector")
            ratios = []
            for r in range(rounds):
                db = os.path.join(scratch, f"round{r}.db")
                _, without, n = collect(build, port, *keywords)
                _, with_store, _ = collect(build, port, "--db", db, *keywords)
                ratios.append(with_store / without)
                print(f"  round {r + 1}: {n} requests; without a store {without * 1000:.0f} ms, "
                      f"with --db {with_store * 1000:.0f} ms: {100 * (with_store / without - 1):+.1f} %")
            ratios.sort()
            print(f"  median: {100 * (ratios[len(ratios) // 2] - 1):+.1f} %")

            print(f"2. 20 keywords with --jobs 4 over a link of {rtt_ms:g} ms")
            proxy, proxy_port = start([os.path.join(build, "bench", "qm-latency-proxy"),
                                       "--rtt-ms", str(rtt_ms), "--target", f"127.0.0.1:{port}"])
            try:
                for r in range(rounds):
                    db = os.path.join(scratch, f"link{r}.db")
                    first, _, first_n = collect(build, proxy_port, "-j", "4", "--db", db,
                                                *keywords[:20])
                    again, _, again_n = collect(build, proxy_port, "-j", "4", "--db", db,
                                                "--new", *keywords[:20])
                    print(f"  round {r + 1}: first run {first_n} requests, {first:.2f} s; --new "
                          f"{again_n} requests, {again:.2f} s: {again / first:.3f} of the first")
            finally:
                proxy.terminate()
                proxy.wait()

            million = os.path.join(build, "bench", "store", "store-1000000.db")
            print("3. --new run of one keyword against a million questions and against none")
            if not os.path.exists(million):
                print(f"  {million} is missing: run build/default/bench/store_bench once")
            else:
                for r in range(rounds):
                    big = os.path.join(scratch, "big.db")
                    shutil.copyfile(million, big)
                    os.sync()  # the copy's own writing is not the run's
                    empty = os.path.join(scratch, f"empty{r}.db")
                    t_big, cpu_big, _ = collect(build, port, "--db", big, "--new", keywords[0])
                    t_empty, cpu_empty, _ = collect(build, port, "--db", empty, "--new",
                                                    keywords[0])
                    print(f"  round {r + 1}: a million {t_big * 1000:.0f} ms ({cpu_big * 1000:.0f} ms "
                          f"processor), empty {t_empty * 1000:.0f} ms ({cpu_empty * 1000:.0f} ms)")
                    os.remove(big)
        finally:
            site.terminate()
            site.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
