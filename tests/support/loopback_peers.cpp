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

constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";
constexpr int BACKLOG = 16;
constexpr int POLL_MILLISECONDS = 50;  // how soon a stopping peer notices
constexpr size_t PIPE_CHUNK_BYTES = 16384;
constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view CONNECT_METHOD = "CONNECT ";
constexpr std::string_view TUNNEL_OPEN = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view NOT_ALLOWED =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, LOOPBACK_ADDRESS, &address.sin_addr);
  return address;
}

bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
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
    const int ready = poll(&entry, 1, POLL_MILLISECONDS);
    if (ready != 0) return ready > 0;
  }
  return false;
}

// Copies bytes both ways between `a` and `b` until either side closes, `stopping` is set, or
// `b_to_a_bytes` have gone from `b` to `a`.
void pipe_both_ways(int a, int b, const std::atomic<bool>& stopping,
                    size_t b_to_a_bytes = SIZE_MAX) {
  pollfd entries[] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char chunk[PIPE_CHUNK_BYTES];
  while (!stopping) {
    if (poll(entries, 2, POLL_MILLISECONDS) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (entries[i].revents == 0) continue;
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

// A connection to the loopback `port`; owns nothing when it cannot be made.
UniqueFd connect_loopback(int port) {
  UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (server &&
      connect(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return server;
  }
  return UniqueFd();
}

}  // namespace

bool accepts_connections(int port) { return static_cast<bool>(connect_loopback(port)); }

int free_port() {
  const UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (!probe || bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("can't find a free port: ") + std::strerror(errno));
  }
  return ntohs(address.sin_port);
}

std::string read_http_head(int socket) {
  std::string head;
  char c;
  while (!head.ends_with(HEAD_END) && recv(socket, &c, 1, 0) == 1) head += c;
  return head;
}

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {
  socket_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (!socket_ || bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket_.get(), BACKLOG) != 0 ||
      getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string reason = std::strerror(errno);
    throw std::runtime_error("LoopbackListener: can't listen on 127.0.0.1: " + reason);
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener() {
  stopping_ = true;
  thread_.join();
}

void LoopbackListener::run() {
  while (wait_readable(socket_.get(), stopping_)) {
    const UniqueFd connection(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) serve_(connection.get());
  }
}

ConnectProxy::ConnectProxy() {
  listener_ = std::make_unique<LoopbackListener>([this](int client) {
    // The tunnel owns its own copy of the socket: the listener closes `client` on return.
    UniqueFd own(dup(client));
    const std::lock_guard lock(mutex_);
    tunnels_.emplace_back([this, own = std::move(own)] { tunnel(own.get()); });
  });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  listener_.reset();
  std::vector<std::thread> tunnels;
  {
    const std::lock_guard lock(mutex_);
    tunnels.swap(tunnels_);
  }
  for (std::thread& tunnel : tunnels) tunnel.join();
}

std::string ConnectProxy::url() const {
  return std::string("http://") + LOOPBACK_ADDRESS + ":" + std::to_string(listener_->port());
}

std::vector<std::string> ConnectProxy::targets() const {
  const std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::tunnel(int client) {
  const std::string head = read_http_head(client);
  if (!head.starts_with(CONNECT_METHOD)) {
    send_all(client, NOT_ALLOWED);
    return;
  }
  const std::string target = head.substr(
      CONNECT_METHOD.size(), head.find(' ', CONNECT_METHOD.size()) - CONNECT_METHOD.size());
  {
    const std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  const size_t colon = target.rfind(':');
  const UniqueFd server = colon == std::string::npos
                              ? UniqueFd()
                              : connect_loopback(std::stoi(target.substr(colon + 1)));
  if (!server) {
    send_all(client, BAD_GATEWAY);
    return;
  }
  if (send_all(client, TUNNEL_OPEN)) pipe_both_ways(client, server.get(), stopping_);
}

DroppingLink::DroppingLink(int port, std::vector<size_t> cuts) : cuts_(std::move(cuts)) {
  listener_ = std::make_unique<LoopbackListener>([this, port](int client) {
    const size_t index = connections_++;
    const UniqueFd server = connect_loopback(port);
    if (!server) return;
    pipe_both_ways(client, server.get(), stopping_, index < cuts_.size() ? cuts_[index] : SIZE_MAX);
  });
}

DroppingLink::~DroppingLink() {
  stopping_ = true;
  listener_.reset();
}

}  // namespace testing_support
