// Small hand-written peers on 127.0.0.1 for the network faults a library server cannot make: a
// listener that cuts each connection short, and a CONNECT proxy.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "steps/base/files.h"

namespace testing_support {

/// Whether something accepts TCP connections on the loopback `port` now.
bool accepts_connections(int port);

/// A loopback port that nothing listens on now; throws std::runtime_error when none is found.
int free_port();

/// A TCP listener on 127.0.0.1 (ephemeral port) whose thread hands each accepted connection, one
/// at a time, to `serve`, then closes it; stops and joins when destroyed. Throws when it cannot
/// listen.
class LoopbackListener {
 public:
  /// What is done with one connection: the socket is closed after it returns.
  using Serve = std::function<void(int socket)>;
  explicit LoopbackListener(Serve serve);
  /// Stops accepting, waits for the connection being served, and closes the socket.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  /// The port it listens on.
  int port() const { return port_; }

 private:
  void run();

  Serve serve_;
  UniqueFd socket_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// An HTTP proxy on 127.0.0.1 (ephemeral port) that tunnels "CONNECT host:port" to 127.0.0.1:port
/// and nothing else (any other request is answered 405), recording each CONNECT target.
class ConnectProxy {
 public:
  ConnectProxy();
  /// Stops accepting and joins every tunnel.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  /// "http://127.0.0.1:<port>", as https_proxy names it.
  std::string url() const;
  /// The "host:port" targets of the CONNECT requests seen, in arrival order; thread-safe.
  std::vector<std::string> targets() const;

 private:
  void tunnel(int client);

  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<LoopbackListener> listener_;  // stopped first, so no tunnel starts late
};

/// A TCP link on 127.0.0.1 (ephemeral port) to 127.0.0.1:`port`, one connection at a time, that
/// drops its n-th connection (from 0) once `cuts[n]` bytes have come back from the server, and
/// passes the later ones whole: a network that fails mid-transfer, whatever runs over it.
class DroppingLink {
 public:
  DroppingLink(int port, std::vector<size_t> cuts);
  /// Stops accepting and waits for the connection being passed.
  ~DroppingLink();
  DroppingLink(const DroppingLink&) = delete;
  DroppingLink& operator=(const DroppingLink&) = delete;
  /// The port it listens on.
  int port() const { return listener_->port(); }
  /// The connections made through it so far.
  size_t connections() const { return connections_; }

 private:
  const std::vector<size_t> cuts_;
  std::atomic<size_t> connections_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<LoopbackListener> listener_;  // last: stopped first
};

/// Reads from `socket` until a blank line ends an HTTP head or `socket` closes; yields the head.
std::string read_http_head(int socket);

}  // namespace testing_support
