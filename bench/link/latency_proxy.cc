// qm-latency-proxy: a TCP proxy on loopback that behaves like a link with a
// round trip of R.
//
//   qm-latency-proxy --rtt-ms R --target HOST:PORT [--stats FILE]
//
// Every chunk, in either direction, is held for R/2 before it goes on; on a
// new connection the client's first bytes are held for one more round trip,
// the time a TCP handshake costs. Order within a direction is kept, and an
// end of stream goes on after the bytes before it. Prints "port N" once it
// listens; with --stats, writes "connections N" to FILE after each new
// connection. One thread, ppoll with nanosecond time-outs, so a chunk is held
// within microseconds of its time. Runs until a signal ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the end of the stream
};

// One direction of a connection: what was read from `from` and waits to be
// written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  bool read_done = false;   // `from` has ended
  bool write_done = false;  // the end went on to `to`
  bool first = true;        // the client's first bytes wait one more round trip
  bool blocked = false;     // `to` took no more: wait until it is writable
};

struct Connection {
  Direction up;    // client to site
  Direction down;  // site to client
  bool finished() const { return up.write_done && down.write_done; }
};

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void no_delay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
  double rtt_ms = -1;
  std::string target;
  std::string stats;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rtt-ms") rtt_ms = std::atof(argv[i + 1]);
    else if (flag == "--target") target = argv[i + 1];
    else if (flag == "--stats") stats = argv[i + 1];
  }
  const std::size_t colon = target.rfind(':');
  if (rtt_ms < 0 || colon == std::string::npos) {
    std::fprintf(stderr, "usage: qm-latency-proxy --rtt-ms R --target HOST:PORT [--stats FILE]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in upstream{};
  upstream.sin_family = AF_INET;
  upstream.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
  if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &upstream.sin_addr) != 1) fail("target");
  const auto half = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(rtt_ms / 2));

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof here;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&here), &length) != 0) {
    fail("listen");
  }
  std::printf("port %d\n", ntohs(here.sin_port));
  std::fflush(stdout);

  std::list<Connection> connections;
  int accepted = 0;
  for (;;) {
    // Sockets to read from, and the time of the next chunk due.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<Direction*> readers;
    Clock::time_point next = Clock::time_point::max();
    for (Connection& c : connections) {
      for (Direction* d : {&c.up, &c.down}) {
        if (!d->read_done) {
          fds.push_back({d->from, POLLIN, 0});
          readers.push_back(d);
        }
        if (d->blocked) {
          fds.push_back({d->to, POLLOUT, 0});
          readers.push_back(nullptr);
        } else if (!d->queue.empty()) {
          next = std::min(next, d->queue.front().due);
        }
      }
    }
    timespec wait{};
    timespec* timeout = nullptr;
    if (next != Clock::time_point::max()) {
      const auto left = std::max(Clock::duration::zero(), next - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &wait;
    }
    if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) continue;
    const Clock::time_point now = Clock::now();

    if ((fds[0].revents & POLLIN) != 0) {
      const int client = accept(listener, nullptr, nullptr);
      const int site = client < 0 ? -1 : socket(AF_INET, SOCK_STREAM, 0);
      if (site >= 0 && connect(site, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) == 0) {
        no_delay(client);
        no_delay(site);
        Connection& c = connections.emplace_back();
        c.up.from = c.down.to = client;
        c.up.to = c.down.from = site;
        c.down.first = false;
        if (!stats.empty()) std::ofstream(stats) << "connections " << ++accepted << "\n";
      } else {
        if (client >= 0) close(client);
        if (site >= 0) close(site);
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0 || readers[i - 1] == nullptr) continue;
      Direction& d = *readers[i - 1];
      char buffer[65536];
      const ssize_t n = read(d.from, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      const Clock::time_point due = now + half + (d.first ? 2 * half : Clock::duration::zero());
      d.first = false;
      if (n <= 0) {
        d.read_done = true;
        d.queue.push_back({due, {}});
      } else {
        d.queue.push_back({due, std::string(buffer, static_cast<std::size_t>(n))});
      }
    }
    for (Connection& c : connections) {
      for (Direction* d : {&c.up, &c.down}) {
        d->blocked = false;
        while (!d->queue.empty() && d->queue.front().due <= Clock::now()) {
          Chunk& chunk = d->queue.front();
          if (chunk.bytes.empty()) {
            shutdown(d->to, SHUT_WR);
            d->write_done = true;
            d->queue.clear();
            break;
          }
          const ssize_t n = write(d->to, chunk.bytes.data(), chunk.bytes.size());
          if (n < 0 && errno == EAGAIN) {
            d->blocked = true;
            break;
          }
          if (n < 0) {  // the other side has gone: so has this direction
            d->write_done = d->read_done = true;
            d->queue.clear();
            break;
          }
          chunk.bytes.erase(0, static_cast<std::size_t>(n));
          if (!chunk.bytes.empty()) break;
          d->queue.pop_front();
        }
      }
    }
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->finished()) {
        close(it->up.from);
        close(it->up.to);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
}
