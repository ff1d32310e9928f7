#include "support/range_servers.h"

#include <signal.h>

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback_peers.h"
#include "support/scratch.h"

namespace testing_support {

namespace {

namespace fs = std::filesystem;

constexpr auto SERVER_START_LIMIT = std::chrono::seconds(10);
constexpr auto SERVER_STOP_LIMIT = std::chrono::seconds(10);
constexpr auto SERVER_POLL = std::chrono::milliseconds(50);
constexpr auto LOG_FLUSH_WAIT = std::chrono::milliseconds(100);
constexpr const char* PACKAGE_NAME = "dk-linux.zip";
constexpr const char* APACHE = "/usr/sbin/apache2";
constexpr const char* APACHE_MODULES = "/usr/lib/apache2/modules/";
constexpr const char* LIGHTTPD = "/usr/sbin/lighttpd";
constexpr const char* CADDY = "/usr/bin/caddy";
// Apache will not serve as root: its workers run as the account Debian gives it.
constexpr const char* APACHE_ACCOUNT = "www-data";
constexpr const char* COMBINED_FORMAT =
    R"(%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\")";
// The installer's addresses, as (path, suffix of the file that answers it).
const std::vector<std::pair<std::string, std::string>> ADDRESSES = {
    {"installer", ""},
    {"installer.minisig", ".minisig"},
    {"installer.index", ".index"},
    {"installer.index.minisig", ".index.minisig"}};

// `path` and its parents made passable to other accounts, for a server whose workers drop root.
void open_to_others(const fs::path& path) {
  for (fs::path at = path; at != at.root_path(); at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
}

std::string apache_config(const TestPki& pki, const fs::path& folder, int port, int max_ranges) {
  std::string config;
  for (const char* module : {"mpm_event", "authz_core", "ssl", "rewrite"}) {
    config += "LoadModule " + std::string(module) + "_module " + APACHE_MODULES + "mod_" + module +
              ".so\n";
  }
  const std::string packages = (folder / "packages").string();
  config += "Listen 127.0.0.1:" + std::to_string(port) + "\nServerName localhost\nUser " +
            APACHE_ACCOUNT + "\nGroup " + APACHE_ACCOUNT + "\nPidFile " +
            (folder / "apache.pid").string() + "\nDefaultRuntimeDir " + folder.string() +
            "\nErrorLog " + (folder / "error.log").string() + "\nLogFormat \"" + COMBINED_FORMAT +
            "\" combined\nCustomLog " + (folder / "access.log").string() +
            " combined\nDocumentRoot " + packages + "\n<Directory " + packages +
            ">\n  Require all granted\n</Directory>\nMaxRanges " + std::to_string(max_ranges) +
            "\nSSLEngine on\nSSLCertificateFile " + pki.server_cert.string() +
            "\nSSLCertificateKeyFile " + pki.server_key.string() + "\nRewriteEngine on\n";
  for (const auto& [path, suffix] : ADDRESSES) {
    config += "RewriteCond %{QUERY_STRING} ^mode=([a-z0-9]+)&op_system=([a-z0-9]+)$\n";
    config += "RewriteRule ^/" + path + "$ /%1-%2.zip" + suffix + " [L,QSD]\n";
  }
  return config;
}

std::string lighttpd_config(const TestPki& pki, const fs::path& folder, int port) {
  // Its strings are taken as written: one backslash escapes a character of a pattern.
  std::string config = "server.modules = (\"mod_openssl\", \"mod_rewrite\", \"mod_accesslog\")\n";
  config += "server.document-root = \"" + (folder / "packages").string() + "\"\n";
  config += "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n";
  config += "server.errorlog = \"" + (folder / "error.log").string() + "\"\n";
  // A renamed release file is served at once (see deploy/nginx/README.md).
  config += "server.stat-cache-engine = \"disable\"\n";
  config += "ssl.engine = \"enable\"\nssl.pemfile = \"" + pki.server_cert.string() +
            "\"\nssl.privkey = \"" + pki.server_key.string() + "\"\n";
  config += "accesslog.filename = \"" + (folder / "access.log").string() + "\"\n";
  config += "accesslog.format = \"" + std::string(COMBINED_FORMAT) + "\"\n";
  config += "url.rewrite-once = (\n";
  for (const auto& [path, suffix] : ADDRESSES) {
    std::string escaped = path;
    for (size_t dot = escaped.find('.'); dot != std::string::npos;
         dot = escaped.find('.', dot + 2)) {
      escaped.insert(dot, "\\");
    }
    config += "  \"^/" + escaped + "\\?mode=([a-z0-9]+)&op_system=([a-z0-9]+)$\" => \"/$1-$2.zip" +
              suffix + "\",\n";
  }
  return config + ")\n";
}

// Caddy on loopback alone: no admin endpoint, no certificates of its own (the test's are given),
// no listener on port 80 and no HTTP/3 over UDP, its storage in `folder`; its access log in JSON
// lines, the only form Debian's Caddy writes.
std::string caddy_config(const TestPki& pki, const fs::path& folder, int port) {
  std::string config = "{\n  admin off\n  auto_https off\n  skip_install_trust\n";
  config += "  storage file_system " + (folder / "storage").string() + "\n";
  config += "  servers {\n    protocols h1 h2\n  }\n}\n";
  config += "https://localhost:" + std::to_string(port) + " {\n  bind 127.0.0.1\n";
  config += "  tls " + pki.server_cert.string() + " " + pki.server_key.string() + "\n";
  config += "  log {\n    output file " + (folder / "access.log").string() + "\n  }\n";
  config += "  root * " + (folder / "packages").string() + "\n";
  for (size_t address = 0; address < ADDRESSES.size(); ++address) {
    const auto& [path, suffix] = ADDRESSES[address];
    const std::string query = "query" + std::to_string(address);
    config += "  @" + query + " {\n    path /" + path + "\n    vars_regexp " + query +
              " {query} ^mode=([a-z0-9]+)&op_system=([a-z0-9]+)$\n  }\n";
    config +=
        "  rewrite @" + query + " /{re." + query + ".1}-{re." + query + ".2}.zip" + suffix + "\n";
  }
  return config + "  file_server\n}\n";
}

// The value, a string or a number, of the first JSON member called `name` in a line of Caddy's
// access log; the ones read come before any namesake (request headers are named as Go spells
// them, "Content-Length", and the request's "proto" comes before its TLS one). Throws
// std::runtime_error when the line has none.
std::string caddy_field(const std::string& line, const std::string& name, bool quoted) {
  const std::string key = "\"" + name + "\":" + (quoted ? "\"" : "");
  const size_t start = line.find(key);
  if (start == std::string::npos) throw std::runtime_error("no " + name + " in " + line);
  const size_t value = start + key.size();
  const size_t end = quoted ? line.find('"', value) : line.find_first_of(",}", value);
  return line.substr(value, end - value);
}

// The requests of Caddy's access log, in order.
std::vector<LoggedRequest> read_caddy_log(const fs::path& log) {
  std::istringstream lines(read_file(log));
  std::vector<LoggedRequest> found;
  for (std::string line; std::getline(lines, line);) {
    found.push_back({.target = caddy_field(line, "uri", true),
                     .status = caddy_field(line, "status", false),
                     .body_bytes = std::stoull(caddy_field(line, "size", false)),
                     .protocol = caddy_field(line, "proto", true)});
  }
  return found;
}

}  // namespace

PackagedServer::PackagedServer(Kind kind, const TestPki& pki, const fs::path& folder,
                               const std::string& zip, int max_ranges)
    : kind_(kind), folder_(folder), port_(free_port()) {
  write_file(folder / "packages" / PACKAGE_NAME, zip);
  const fs::path config = folder / "server.conf";
  Launch launch{.output = folder / "server.log"};
  if (kind == Kind::Apache) {
    open_to_others(folder / "packages");
    write_file(config, apache_config(pki, folder, port_, max_ranges));
    launch.argv = {APACHE, "-f", config.string(), "-DFOREGROUND"};
  } else if (kind == Kind::Lighttpd) {
    write_file(config, lighttpd_config(pki, folder, port_));
    launch.argv = {LIGHTTPD, "-D", "-f", config.string()};
  } else {
    write_file(config, caddy_config(pki, folder, port_));
    launch.argv = {CADDY, "run", "--config", config.string(), "--adapter", "caddyfile"};
    // What it saves of its configuration goes below the folder too, not into the caller's home.
    launch.environment = {"HOME=" + folder.string(), "XDG_DATA_HOME=" + folder.string(),
                          "XDG_CONFIG_HOME=" + folder.string(), "PATH=/usr/bin:/bin"};
  }
  server_ = std::make_unique<ChildProcess>(launch);
  const auto deadline = std::chrono::steady_clock::now() + SERVER_START_LIMIT;
  while (!accepts_connections(port_)) {
    if (std::chrono::steady_clock::now() > deadline || !server_->running()) {
      throw std::runtime_error("the server did not start: " + read_file(folder / "server.log") +
                               read_file(folder / "error.log"));
    }
    std::this_thread::sleep_for(SERVER_POLL);
  }
}

PackagedServer::~PackagedServer() { server_->stop(SIGTERM, SERVER_STOP_LIMIT); }

void PackagedServer::publish(const std::string& name, const std::string& contents) const {
  const fs::path target = folder_ / "packages" / name;
  const fs::path beside = target.string() + ".new";
  write_file(beside, contents);
  fs::rename(beside, target);
}

std::vector<LoggedRequest> PackagedServer::logged() const {
  // lighttpd holds its log lines for a while; a SIGHUP, which reopens its logs, writes them out.
  if (kind_ == Kind::Lighttpd) {
    kill(server_->pid(), SIGHUP);
    std::this_thread::sleep_for(LOG_FLUSH_WAIT);
  }
  if (kind_ == Kind::Caddy) return read_caddy_log(folder_ / "access.log");
  std::vector<LoggedRequest> requests = read_access_log(folder_ / "access.log");
  // The log's reopening is logged too, as a request for "*".
  std::erase_if(requests, [](const LoggedRequest& request) { return request.target == "*"; });
  return requests;
}

}  // namespace testing_support
