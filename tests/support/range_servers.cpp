#include "support/range_servers.h"

#include <signal.h>

#include <csignal>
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
  } else {
    write_file(config, lighttpd_config(pki, folder, port_));
    launch.argv = {LIGHTTPD, "-D", "-f", config.string()};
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
  std::vector<LoggedRequest> requests = read_access_log(folder_ / "access.log");
  // The log's reopening is logged too, as a request for "*".
  std::erase_if(requests, [](const LoggedRequest& request) { return request.target == "*"; });
  return requests;
}

}  // namespace testing_support
