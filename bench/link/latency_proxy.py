#!/usr/bin/env python3
"""A TCP proxy on loopback that behaves like a link with a round trip of R.

Every chunk, in either direction, is held for R/2 before it goes on; on a new
connection the client's first bytes are held for one more round trip, the
time a TCP handshake costs. Order within a direction is kept.

    python3 bench/link/latency_proxy.py --rtt-ms 40 --target 127.0.0.1:PORT [--stats FILE]

Prints "port N" once it listens. With --stats, writes the number of
connections accepted so far to FILE after each one ("connections N").
"""
import argparse
import asyncio
import sys


async def pump(reader, writer, delay, first_extra):
    """Copies reader to writer, each chunk held for `delay` seconds (the
    first one `first_extra` longer), without holding up the reading."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                break
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    sender = asyncio.create_task(deliver())
    extra = first_extra
    try:
        while True:
            data = await reader.read(65536)
            due = loop.time() + delay + extra
            extra = 0.0
            await queue.put((due, data if data else None))
            if not data:
                break
    except (ConnectionError, OSError):
        await queue.put((loop.time(), None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--stats")
    args = parser.parse_args()
    host, port = args.target.rsplit(":", 1)
    half = args.rtt_ms / 2000.0
    connections = 0

    async def serve(client_reader, client_writer):
        nonlocal connections
        connections += 1
        if args.stats:
            with open(args.stats, "w") as f:
                f.write(f"connections {connections}\n")
        try:
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            pump(client_reader, up_writer, half, 2 * half),
            pump(up_reader, client_writer, half, 0.0),
            return_exceptions=True)
        for w in (up_writer, client_writer):
            w.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main()))
    except KeyboardInterrupt:
        sys.exit(0)
