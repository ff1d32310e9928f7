#include "support/loopback_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr int kBacklog = 16;
constexpr int kPollMilliseconds = 50;  // how soon a stopping peer notices
constexpr size_t kPipeChunkBytes = 16384;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kConnectMethod = "CONNECT ";
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, kLoopbackAddress, &address.sin_addr);
  return address;
}

bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed peer into an error result, where SIGPIPE would end the test
    // program.
    const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Waits until `socket` is readable; false when `stopping` was set first.
bool wait_readable(int socket, const std::atomic<bool>& stopping) {
  pollfd entry{socket, POLLIN, 0};
  while (!stopping) {
    const int ready = poll(&entry, 1, kPollMilliseconds);
    // 0 is a timeout, after which the flag is looked at again; a negative result is an error and
    // ends the wait as false.
    if (ready != 0) return ready > 0;
  }
  return false;
}

// Copies bytes both ways between `a` and `b` until either side closes, `stopping` is set, or
// `b_to_a_bytes` have gone from `b` to `a`.
void pipe_both_ways(int a, int b, const std::atomic<bool>& stopping,
                    size_t b_to_a_bytes = SIZE_MAX) {
  pollfd entries[] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char chunk[kPipeChunkBytes];
  while (!stopping) {
    if (poll(entries, 2, kPollMilliseconds) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (entries[i].revents == 0) continue;
      // Reads from `b` never take more than what is left of the allowance: of 20000 bytes the
      // first read takes at most 16384, and if it gets them the next takes at most 3616. Once
      // nothing is left, the next event on `b` counts as a close and ends the copying.
      const size_t room = i == 1 ? std::min(sizeof chunk, b_to_a_bytes) : sizeof chunk;
      const ssize_t got = room == 0 ? 0 : recv(entries[i].fd, chunk, room, 0);
      if (got <= 0 ||
          !send_all(entries[1 - i].fd, std::string_view(chunk, static_cast<size_t>(got)))) {
        return;
      }
      if (i == 1) b_to_a_bytes -= static_cast<size_t>(got);
    }
  }
}

int connect_loopback(int port) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (server >= 0 &&
      connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return server;
  }
  if (server >= 0) close(server);
  return -1;
}

}  // namespace

std::string read_http_head(int socket) {
  // One byte per recv() leaves what follows the blank line in the socket, where the tunnel's
  // forwarding picks it up.
  std::string head;
  char c;
  while (!head.ends_with(kHeadEnd) && recv(socket, &c, 1, 0) == 1) head += c;
  return head;
}

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket_, kBacklog) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string reason = std::strerror(errno);
    if (socket_ >= 0) close(socket_);
    throw std::runtime_error("LoopbackListener: can't listen on 127.0.0.1: " + reason);
  }
  port_ = ntohs(address.sin_port);
  // Started last: run() uses the socket, and `serve` may be called before this constructor
  // returns.
  thread_ = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener() {
  stopping_ = true;
  thread_.join();
  close(socket_);
}

void LoopbackListener::run() {
  while (wait_readable(socket_, stopping_)) {
    const int connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    serve_(connection);
    close(connection);
  }
}

ConnectProxy::ConnectProxy() {
  listener_ = std::make_unique<LoopbackListener>([this](int client) {
    // The tunnel owns its own copy of the socket: the listener closes `client` on return.
    const int own = dup(client);
    const std::lock_guard lock(mutex_);
    tunnels_.emplace_back([this, own] {
      tunnel(own);
      close(own);
    });
  });
}

ConnectProxy::~ConnectProxy() {
  // The flag ends the forwarding loops. Resetting the listener then joins its thread, after which
  // no tunnel can be added.
  stopping_ = true;
  listener_.reset();
  std::vector<std::thread> tunnels;
  {
    const std::lock_guard lock(mutex_);
    tunnels.swap(tunnels_);
  }
  // Joined without the lock, because a tunnel that is still recording its target needs the mutex
  // to finish.
  for (std::thread& tunnel : tunnels) tunnel.join();
}

std::string ConnectProxy::url() const {
  return std::string("http://") + kLoopbackAddress + ":" + std::to_string(listener_->port());
}

std::vector<std::string> ConnectProxy::targets() const {
  const std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::tunnel(int client) {
  const std::string head = read_http_head(client);
  if (!head.starts_with(kConnectMethod)) {
    send_all(client, kNotAllowed);
    return;
  }
  // For "CONNECT localhost:8443 HTTP/1.1" the target starts at 8, the next space is at 22, and the
  // 14 characters between are "localhost:8443".
  const std::string target = head.substr(
      kConnectMethod.size(), head.find(' ', kConnectMethod.size()) - kConnectMethod.size());
  {
    const std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  const size_t colon = target.rfind(':');
  const int server =
      colon == std::string::npos ? -1 : connect_loopback(std::stoi(target.substr(colon + 1)));
  if (server < 0) {
    send_all(client, kBadGateway);
    return;
  }
  if (send_all(client, kTunnelOpen)) pipe_both_ways(client, server, stopping_);
  close(server);
}

DroppingLink::DroppingLink(int port, std::vector<size_t> cuts) : cuts_(std::move(cuts)) {
  listener_ = std::make_unique<LoopbackListener>([this, port](int client) {
    const size_t index = connections_++;
    const int server = connect_loopback(port);
    if (server < 0) return;
    // With cuts {100, 0}, connection 0 passes 100 bytes back, connection 1 none, and later ones
    // run without a limit.
    pipe_both_ways(client, server, stopping_, index < cuts_.size() ? cuts_[index] : SIZE_MAX);
    close(server);
  });
}

DroppingLink::~DroppingLink() {
  // Set before the reset, which joins the thread that may still be forwarding and that watches
  // this flag, not the listener's own.
  stopping_ = true;
  listener_.reset();
}

}  // namespace testing_support
