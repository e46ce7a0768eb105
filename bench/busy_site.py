#!/usr/bin/env python3
"""The collector against a busy site: what retries save, and the site's pace.

Starts qirvomorvalin-fakesite on a corpus of eight keywords (45 questions
each, on 5 result pages) and runs batches of all eight with --jobs 4:

  1. for each kind of transient fault (503 and 429 with Retry-After: 1, a
     connection reset, a connection closed unanswered, a stall beyond the
     time-out), on 10 % of requests: the titles lost with the default retries
     and with --retries 0, the time against a batch without faults, and the
     requests sent (first attempts and retries);
  2. a site that answers 20 requests a second and refuses the rest with 429:
     titles lost, the share of requests refused, and the pace reached
     against the site's limit.

    python3 bench/busy_site.py BUILD [ROUNDS]

BUILD is a build folder (cli/qirvomorvalin-collect, fakesite/qirvomorvalin-fakesite).
"""
import os
import re
import subprocess
import sys
import tempfile
import time

# The figures come from the English summary.
ENV = dict(os.environ, LC_ALL="C")

HOST = "wenda.pelquor.com"
KEYWORDS = [f"busy{k}" for k in range(8)]
QUESTIONS = 45
TIMEOUT = "2"  # seconds; a stall lasts 3
KINDS = ["503", "429", "reset", "closed", "stall"]


def start_site(build, corpus, *options):
    process = subprocess.Popen([os.path.join(build, "fakesite", "qirvomorvalin-fakesite"),
                                "--port", "0", "--stall-ms", "3000", *options, corpus],
                               stdout=subprocess.PIPE, text=True)
    return process, int(process.stdout.readline().split()[1])


def batch(build, port, *options):
    """Titles written, first requests, retries, refusals (429), seconds."""
    argv = [os.path.join(build, "cli", "qirvomorvalin-collect"), "-v", "-j", "4",
            f"--timeout={TIMEOUT}", "--connect-to", f"{HOST}:80:127.0.0.1:{port}",
            *options, *KEYWORDS]
    begin = time.perf_counter()
    result = subprocess.run(argv, capture_output=True, text=True, env=ENV)
    seconds = time.perf_counter() - begin
    err = result.stderr
    first = int(re.search(r"of ([0-9]+) requests? failed", err).group(1))
    retries = err.count("; asking again in ")
    refused = len(re.findall(r": status 429[ ;]", err))
    return len(result.stdout.splitlines()), first, retries, refused, seconds, result.returncode


def main() -> int:
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    total = len(KEYWORDS) * QUESTIONS
    with tempfile.TemporaryDirectory() as scratch:
        corpus = os.path.join(scratch, "corpus.tsv")
        with open(corpus, "w", encoding="utf-8") as f:
            for keyword in KEYWORDS:
                for i in range(QUESTIONS):
                    f.write(f"{keyword}\t{keyword}问题第{i + 1}号\t这是一个用来测量的问题。\n")
        for r in range(rounds):
            site, port = start_site(build, corpus)
            try:
                _, first, _, _, healthy, _ = batch(build, port)
            finally:
                site.terminate()
                site.wait()
            print(f"round {r + 1}: no faults: {total} titles, {first} requests, {healthy:.2f} s")
            for kind in KINDS:
                row = []
                for retries in (None, "0"):
                    site, port = start_site(build, corpus, "--faults", "10", "--fault", kind,
                                            "--seed", str(r + 1))
                    try:
                        options = [] if retries is None else [f"--retries={retries}"]
                        row.append(batch(build, port, *options))
                    finally:
                        site.terminate()
                        site.wait()
                (titles, first, retries_sent, _, seconds, status), without = row
                print(f"  10 % {kind:6}: lost {total - titles} (--retries 0: {total - without[0]}), "
                      f"{first} + {retries_sent} requests, {seconds:.2f} s "
                      f"({seconds / healthy:.1f} x no faults), exit {status}")
            site, port = start_site(build, corpus, "--per-second", "20")
            try:
                titles, first, retries_sent, refused, seconds, status = batch(build, port)
            finally:
                site.terminate()
                site.wait()
            sent = first + retries_sent
            answered = sent - refused
            print(f"  20 a second: lost {total - titles}, refused {refused} of {sent} "
                  f"({100 * refused / sent:.1f} %), pace {answered / seconds:.1f} a second "
                  f"({100 * answered / seconds / 20:.0f} % of the limit), {seconds:.1f} s, exit {status}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
