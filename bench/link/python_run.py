#!/usr/bin/env python3
"""The collection run's request sequence in Python, over the latency proxy.

Starts qirvomorvalin-fakesite on the benchmark corpus (20 result pages of 10
questions, as collection_run_bench has it) behind qm-latency-proxy,
then walks it as a run does: each result page twice (probe and harvest),
every question page, the title cut out, the cookies dropped after every
question and page. Two clients:

  urllib       urllib.request with a cookie jar: a new connection per request
  http.client  one kept-alive http.client connection, cookies by hand

    python3 bench/link/python_run.py BUILD [RTT_MS] [RUNS]

BUILD is a build folder (fakesite/qirvomorvalin-fakesite, bench/qm-latency-proxy).

Prints, per client, the time of one run, round trips per request (the floor
is 1) and connections per run.
"""
import http.client
import http.cookiejar
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HOST = "wenda.pelquor.com"
PAGES = 20
REQUESTS = PAGES * 2 + PAGES * 10
AGENT = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)"


def start(argv):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline().split()[1])
    return process, port


def walk(get):
    """One run over get(path) -> bytes, which drops cookies on get(None)."""
    next_page = "下一页".encode("gbk")
    left = f'<a href="http://{HOST}/question/'.encode()
    word = urllib.parse.quote("bench".encode("gbk"), safe="")
    titles = 0
    pn = 0
    while True:
        path = f"/search?lm=0&rn=10&pn={pn}&fr=search&ie=gbk&word={word}"
        probe = get(path)
        page = get(path)
        at = page.find(left)
        while at != -1:
            at += len(left)
            end = page.find(b'.html"', at)
            if end == -1:
                break
            question = get(f"/question/{page[at:end].decode()}.html")
            t = question.find(b"/><title>")
            if t != -1 and question.find(b"_Pelquor</title>", t) != -1:
                titles += 1
            get(None)
            at = page.find(left, end)
        get(None)
        if next_page not in probe:
            return titles
        pn += 10


def urllib_client(port):
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))

    def get(path):
        if path is None:
            jar.clear()
            return b""
        req = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                     headers={"Host": HOST, "User-Agent": AGENT})
        try:
            with opener.open(req) as resp:
                return resp.read()
        except urllib.error.HTTPError as e:
            return e.read()
    return get


def http_client(port):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    cookies = {}

    def get(path):
        if path is None:
            cookies.clear()
            return b""
        headers = {"Host": HOST, "User-Agent": AGENT}
        if cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        conn.request("GET", path, headers=headers)
        resp = conn.getresponse()
        for value in resp.headers.get_all("Set-Cookie") or []:
            name, _, rest = value.partition("=")
            cookies[name.strip()] = rest.split(";", 1)[0]
        return resp.read()
    return get


def connections(stats):
    try:
        with open(stats) as f:
            return int(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def main() -> int:
    build = sys.argv[1]
    site_bin = os.path.join(build, "fakesite", "qirvomorvalin-fakesite")
    proxy_bin = os.path.join(build, "bench", "qm-latency-proxy")
    rtt_ms = float(sys.argv[2]) if len(sys.argv) > 2 else 40.0
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as scratch:
        corpus = os.path.join(scratch, "corpus.tsv")
        with open(corpus, "w", encoding="utf-8") as f:
            for i in range(PAGES * 10):
                f.write(f"bench\t基准问题第{i + 1}号\t这是一个用来测量的问题。\n")
        for name, client in (("urllib", urllib_client), ("http.client", http_client)):
            stats = os.path.join(scratch, f"{name}.stats")
            site, site_port = start([site_bin, "--port", "0", corpus])
            proxy, port = start([proxy_bin, "--rtt-ms", str(rtt_ms),
                                 "--target", f"127.0.0.1:{site_port}", "--stats", stats])
            try:
                get = client(port)
                start_time = time.perf_counter()
                for _ in range(runs):
                    assert walk(get) == PAGES * 10
                seconds = (time.perf_counter() - start_time) / runs
                print(f"{name}: {seconds * 1000:.0f} ms per run, "
                      f"{seconds / (REQUESTS * rtt_ms / 1000):.3f} round trips per request, "
                      f"{connections(stats) / runs:.1f} connections per run")
            finally:
                for p in (proxy, site):
                    p.terminate()
                    p.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
