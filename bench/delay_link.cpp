// A link on loopback with a rate and a propagation delay, for timing what round trips cost where
// the kernel offers no delaying queue:
//
//   delay_link PORT DELAY_MS RATE_MBIT
//
// listens on a free port of 127.0.0.1, prints it on a line of its own, and passes each connection
// to 127.0.0.1:PORT; as each connection ends, it prints a line "<bytes to the client> <bytes to
// the server>" of what crossed the link (TLS and all), not what either end wrote into its socket.
// Each way, the bytes read leave at RATE_MBIT at most, one after another, and each arrives DELAY_MS
// after it left: a round trip costs twice DELAY_MS. The rate is the link's, shared by every
// connection through it, as on a user's line: a client that opens six connections gets no more of
// it than one that opens one. It runs until SIGTERM or SIGINT.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 1;
constexpr size_t PIECE_BYTES = 16 * 1024;  // what is read, paced and delayed at a time
constexpr int BACKLOG = 16;
constexpr double BITS_PER_BYTE = 8;
constexpr double BITS_PER_MEGABIT = 1e6;

// Bytes read from one side, each piece with the time it arrives at the other; an empty piece is
// the end of the stream. It counts the bytes read and not yet written on, so that a receiver that
// stops reading stops the sender too, as TCP's window does, instead of the link taking on more.
class DelayLine {
 public:
  /// Queues `piece` to be written on at `due`.
  void push(Clock::time_point due, std::string piece) {
    const std::lock_guard lock(mutex_);
    held_ += piece.size();
    pieces_.emplace_back(due, std::move(piece));
    changed_.notify_all();
  }
  /// The next piece, once there is one.
  std::pair<Clock::time_point, std::string> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pieces_.empty(); });
    auto piece = std::move(pieces_.front());
    pieces_.pop_front();
    return piece;
  }
  /// Says that `bytes` of a popped piece have been written on.
  void written(size_t bytes) {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
    changed_.notify_all();
  }
  /// Says that the receiver is gone: nothing more is written on.
  void break_off() {
    const std::lock_guard lock(mutex_);
    broken_ = true;
    changed_.notify_all();
  }
  /// Waits until at most `most` bytes are held; false once the receiver is gone.
  bool wait_for_room(size_t most) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return broken_ || held_ <= most; });
    return !broken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Clock::time_point, std::string>> pieces_;
  size_t held_ = 0;
  bool broken_ = false;
};

struct Shape {
  Clock::duration delay;
  double bytes_per_second;
};

// What the link carries in one round trip: its rate for twice its delay.
int round_trip_bytes(const Shape& shape) {
  return static_cast<int>(2 * shape.bytes_per_second *
                          std::chrono::duration<double>(shape.delay).count());
}

// One way of the link, shared by the connections through it: when it has sent what it was given.
class Lane {
 public:
  /// When the link is free again after what it holds.
  Clock::time_point free_from() {
    const std::lock_guard lock(mutex_);
    return free_from_;
  }
  /// Queues `sending` of bytes arriving `now`; yields when they have left.
  Clock::time_point queue(Clock::time_point now, Clock::duration sending) {
    const std::lock_guard lock(mutex_);
    free_from_ = std::max(now, free_from_) + sending;
    return free_from_;
  }

 private:
  std::mutex mutex_;
  Clock::time_point free_from_ = Clock::now();
};

// Passes what `from` sends to `to` through `lane`, paced and delayed as `shape` says, until
// `from` ends. The link holds what it can send in one delay, as a real one does: the sender waits
// for room (TCP's window), a receiver that stops reading stops the sender, and one that hangs up
// stops the bytes that were still to come. Yields the bytes written on to `to`.
size_t pass(int from, int to, const Shape& shape, Lane& lane) {
  DelayLine line;
  // What the link holds of one connection as it flows: what is on its way for one delay, what
  // waits for the lane for at most another, and the piece being read.
  const auto most_held = static_cast<size_t>(round_trip_bytes(shape)) + PIECE_BYTES;
  size_t delivered = 0;
  std::thread writer([&] {
    for (;;) {
      auto [due, piece] = line.pop();
      std::this_thread::sleep_until(due);
      if (piece.empty()) break;
      for (size_t sent = 0; sent < piece.size();) {
        const ssize_t wrote = write(to, piece.data() + sent, piece.size() - sent);
        if (wrote <= 0) {
          line.break_off();
          return;
        }
        sent += static_cast<size_t>(wrote);
        delivered += static_cast<size_t>(wrote);
        line.written(static_cast<size_t>(wrote));
      }
    }
    shutdown(to, SHUT_WR);
  });
  Clock::time_point sent_from = Clock::now();  // when this connection's last piece has left
  std::vector<char> buffer(PIECE_BYTES);
  for (;;) {
    if (!line.wait_for_room(most_held)) break;
    std::this_thread::sleep_until(lane.free_from() - shape.delay);
    const ssize_t got = read(from, buffer.data(), buffer.size());
    const Clock::time_point now = Clock::now();
    if (got <= 0) {
      line.push(std::max(now, sent_from) + shape.delay, {});
      break;
    }
    const auto sending = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(got) / shape.bytes_per_second));
    sent_from = lane.queue(now, sending);
    line.push(sent_from + shape.delay, std::string(buffer.data(), static_cast<size_t>(got)));
  }
  writer.join();
  return delivered;
}

// Sends what is written at once: the link delays by its own clock, and the kernel's holding of
// small writes until the last is acknowledged would add waits that no real link has.
void send_at_once(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects to `port` on loopback, taking in at most `window` bytes the link has not yet read: the
// server then has about what a real path of the link's rate and delay would let it have on its
// way, not the many megabytes loopback's own buffers would take from it in no time (which a
// client that gives up an answer would see sent all the same).
int connect_to(int port, int window) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Listens on a free loopback port; yields the socket and prints the port.
int listen_anywhere() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, BACKLOG) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT DELAY_MS RATE_MBIT\n", argv[0]);
    return EXIT_USAGE;
  }
  // A client that hangs up mid-answer (the installer gives up a whole file sent for a range
  // request at its head) ends its connection's writes with EPIPE, not the relay.
  signal(SIGPIPE, SIG_IGN);
  const int port = std::stoi(argv[1]);
  const Shape shape{std::chrono::milliseconds(std::stoi(argv[2])),
                    std::stod(argv[3]) * BITS_PER_MEGABIT / BITS_PER_BYTE};
  const int listening = listen_anywhere();
  if (listening < 0) {
    std::perror("delay_link");
    return EXIT_FAILED;
  }
  // Each connection is passed on threads of its own for as long as it lasts, through the two
  // lanes every connection shares; the process ends with them.
  static Lane up;
  static Lane down;
  for (;;) {
    const int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread([client, port, shape] {
      const int server = connect_to(port, round_trip_bytes(shape));
      if (server >= 0) {
        send_at_once(client);
        send_at_once(server);
        size_t to_client = 0;
        std::thread back([&] { to_client = pass(server, client, shape, down); });
        const size_t to_server = pass(client, server, shape, up);
        back.join();
        close(server);
        // One call a line: stdio keeps each whole among the connections' threads.
        std::printf("%zu %zu\n", to_client, to_server);
        std::fflush(stdout);
      }
      close(client);
    }).detach();
  }
}
