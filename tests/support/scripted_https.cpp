/*
 * Plays an HTTPS server whose answers are chosen by a test's script from the request head. The
 * listener hands each socket to serve(), which does the TLS handshake, reads one head, records it
 * and sends one answer, so a connection carries a single request. The recorded heads are guarded
 * by mutex_, and heads() returns a copy.
 */
#include "support/scripted_https.h"

#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
// Follows the script's head and supplies the blank line, so that head must end with a line break
// after its last header.
constexpr const char* kClosing = "Connection: close\r\n\r\n";

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool write_all(SSL* ssl, std::string_view bytes) {
  // SSL_write may take only part of the bytes. An empty view succeeds without calling it.
  while (!bytes.empty()) {
    const int sent = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Reading single bytes leaves whatever follows the blank line unread. A connection that ends early
// gives an incomplete head, which serve() detects by its ending.
std::string read_head(SSL* ssl) {
  std::string head;
  char c;
  while (!head.ends_with(kHeadEnd) && SSL_read(ssl, &c, 1) == 1) head += c;
  return head;
}

// Makes the kernel answer the close of `socket` with a reset instead of an orderly end.
void reset_on_close(int socket) {
  const linger abort{1, 0};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

ScriptedHttpsServer::ScriptedHttpsServer(const TestPki& pki, Script script)
    : context_(SSL_CTX_new(TLS_server_method())), script_(std::move(script)) {
  if (!context_ ||
      SSL_CTX_use_certificate_file(context_.get(), pki.server_cert.c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_use_PrivateKey_file(context_.get(), pki.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("ScriptedHttpsServer: can't load " + pki.server_cert.string() + ": " +
                             drain_openssl_errors());
  }
  // Comes last because serve() needs the context with its certificate and key loaded.
  listener_ = std::make_unique<LoopbackListener>([this](int socket) { serve(socket); });
}

std::string ScriptedHttpsServer::base_url() const {
  return "https://localhost:" + std::to_string(listener_->port());
}

std::vector<std::string> ScriptedHttpsServer::heads() const {
  const std::lock_guard lock(mutex_);
  return heads_;
}

void ScriptedHttpsServer::serve(int socket) {
  // A client that hangs up mid-answer is part of the scripts: the write then fails with EPIPE
  // instead of SIGPIPE ending the test process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket) != 1 || SSL_accept(ssl.get()) != 1) {
    drain_openssl_errors();
    return;
  }
  const std::string head = read_head(ssl.get());
  if (!head.ends_with(kHeadEnd)) return;
  {
    const std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  // The lock is already released, so a script may call heads() without deadlock.
  const ScriptedAnswer answer = script_(head);
  // A body of 1000 bytes with cut_after 400 sends 400 and counts as cut; with cut_after 1000 or
  // more it goes out whole.
  const bool cut = answer.cut_after < answer.body.size();
  const std::string_view body = std::string_view(answer.body).substr(0, answer.cut_after);
  // The TLS closing notice is sent only after a complete answer, so a client can tell a cut one
  // from an orderly end.
  if (write_all(ssl.get(), answer.head + kClosing) && write_all(ssl.get(), body) && !cut) {
    SSL_shutdown(ssl.get());
  }
  if (cut) std::this_thread::sleep_for(answer.hold);
  if (cut && answer.reset) reset_on_close(socket);
  drain_openssl_errors();
}

// The search starts after the request line, ignores case and returns the first match, or an empty
// string when there is none. Asking for "range" where a line reads "Range: bytes=0-9" gives
// "bytes=0-9".
std::string header_value(const std::string& head, const std::string& name) {
  size_t line = head.find(kLineEnd);
  while (line != std::string::npos && line + kLineEnd.size() < head.size()) {
    const size_t start = line + kLineEnd.size();
    const size_t end = head.find(kLineEnd, start);
    const size_t colon = head.find(':', start);
    // A colon at or past the line's end belongs to a later line or doesn't exist.
    if (colon < end && colon - start == name.size() &&
        strncasecmp(head.data() + start, name.data(), name.size()) == 0) {
      const size_t value = head.find_first_not_of(' ', colon + 1);
      return head.substr(value, end - value);
    }
    line = end;
  }
  return {};
}

}  // namespace testing_support
