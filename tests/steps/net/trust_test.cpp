// Finding the system's trusted roots: the places the environment names, else the first bundle of
// the common distributions' places; and the download trusting what was found, never nothing.
#include "steps/net/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "steps/download.h"
#include "steps/net/transfer.h"
#include "support/fetch.h"
#include "support/https_server.h"
#include "support/pki.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr int STATUS_OK = 200;
constexpr const char* NO_ROOTS =
    "can't find the system's trusted roots: no CA bundle under /etc/ssl or /etc/pki, and "
    "SSL_CERT_FILE and SSL_CERT_DIR are unset";

// Three candidate places in a scratch folder, made as each case needs them.
class TrustPlaces : public testing::Test {
 protected:
  fs::path place(const std::string& name) const { return scratch_.path() / name; }
  void make_bundle(const std::string& name) const { write_file(place(name), "roots\n"); }
  void make_folder(const std::string& name) const { fs::create_directories(place(name)); }
  std::vector<std::string> candidates() const {
    return {place("first.pem"), place("second.pem"), place("third.pem")};
  }
  StepOutcome<TrustStore> find(const std::string& file, const std::string& folder) const {
    const std::vector<std::string> owned = candidates();
    const std::vector<std::string_view> bundles(owned.begin(), owned.end());
    return find_trust_store(file, folder, bundles);
  }

 private:
  ScratchFolder scratch_;
};

TEST_F(TrustPlaces, TakesTheFirstReadableBundleOfTheCommonPlaces) {
  struct Case {
    std::vector<std::string> bundles;
    std::vector<std::string> folders;
    std::string found;
  };
  const std::vector<Case> cases = {
      {{"first.pem", "second.pem", "third.pem"}, {}, "first.pem"},
      {{"second.pem", "third.pem"}, {}, "second.pem"},
      {{"third.pem"}, {"first.pem", "second.pem"}, "third.pem"},  // a folder is no bundle
  };
  for (const Case& present : cases) {
    SCOPED_TRACE(present.found);
    for (const auto& name : {"first.pem", "second.pem", "third.pem"}) fs::remove_all(place(name));
    for (const auto& name : present.bundles) make_bundle(name);
    for (const auto& name : present.folders) make_folder(name);
    const auto store = find("", "");
    ASSERT_TRUE(store) << store.error().error;
    EXPECT_EQ(*store, (TrustStore{place(present.found), ""}));
  }
}

// What the environment names is taken alone: the common places are not looked at.
TEST_F(TrustPlaces, TakesWhatTheEnvironmentNames) {
  make_bundle("first.pem");
  make_bundle("named.pem");
  make_folder("hashed");
  struct Case {
    std::string file;
    std::string folder;
  };
  for (const Case& named : {Case{place("named.pem"), ""}, Case{"", place("hashed")},
                            Case{place("named.pem"), place("hashed")}}) {
    SCOPED_TRACE(named.file + " " + named.folder);
    const auto store = find(named.file, named.folder);
    ASSERT_TRUE(store) << store.error().error;
    EXPECT_EQ(*store, (TrustStore{named.file, named.folder}));
  }
}

TEST_F(TrustPlaces, ReportsANamedPlaceThatCannotBeRead) {
  make_bundle("first.pem");
  make_bundle("a-file");
  make_folder("a-folder");
  struct Case {
    std::string file;
    std::string folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {place("missing.pem"), "",
       "can't read the trusted roots " + place("missing.pem").string() +
           ": No such file or directory"},
      {place("a-folder"), "",
       "can't read the trusted roots " + place("a-folder").string() + ": Is a directory"},
      {"", place("a-file"),
       "can't read the trusted roots " + place("a-file").string() + ": Not a directory"},
      {"", place("missing"),
       "can't read the trusted roots " + place("missing").string() + ": No such file or directory"},
  };
  for (const Case& named : cases) {
    SCOPED_TRACE(named.error);
    const auto store = find(named.file, named.folder);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().error, named.error);
  }
}

// SSL_CERT_DIR holds a list of folders, separated by colons, as OpenSSL reads it: the folders that
// can be searched are kept, in order, and only a list with none fails.
TEST_F(TrustPlaces, KeepsTheFoldersOfAListThatCanBeSearched) {
  make_folder("hashed");
  make_folder("more");
  make_bundle("a-file");
  const std::string hashed = place("hashed");
  const std::string more = place("more");
  const std::string missing = place("missing");
  const std::string file = place("a-file");
  struct Case {
    std::string list;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {missing + ":" + hashed, hashed},
      {hashed + ":" + missing + ":" + more, hashed + ":" + more},
      {file + "::" + hashed + ":", hashed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const auto store = find("", c.list);
    ASSERT_TRUE(store) << store.error().error;
    EXPECT_EQ(*store, (TrustStore{"", c.kept}));
  }
  for (const std::string& list : {missing + ":" + file, file + ":" + missing}) {
    const auto store = find("", list);
    ASSERT_FALSE(store) << list;
    const std::string first_reason =
        list.starts_with(missing) ? "No such file or directory" : "Not a directory";
    EXPECT_EQ(store.error().error, "can't read the trusted roots " + list + ": " + first_reason);
  }
  const auto store = find("", ":");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().error, "can't read the trusted roots :: it names no folder");
}

TEST_F(TrustPlaces, FailsWhenThereAreNoRootsAnywhere) {
  make_folder("second.pem");
  const auto store = find("", "");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().error, NO_ROOTS);
}

TEST(SystemTrustStore, ReadsTheEnvironment) {
  const ScratchFolder scratch;
  write_file(scratch.path() / "roots.pem", "roots\n");
  const ScopedEnv file("SSL_CERT_FILE", (scratch.path() / "roots.pem").string());
  const ScopedEnv folder("SSL_CERT_DIR", scratch.path().string());
  const auto store = system_trust_store();
  ASSERT_TRUE(store) << store.error().error;
  EXPECT_EQ(*store, (TrustStore{scratch.path() / "roots.pem", scratch.path()}));
}

// Given no roots of its own, a download trusts the system's, and only them: a server that they
// do not vouch for is refused, a list of folders is searched as OpenSSL searches it, and no roots
// at all fails the download.
TEST(Fetch, TrustsTheSystemsRootsWhenGivenNone) {
  const ScratchFolder scratch;
  const TestPki pki = make_test_pki(scratch.path());
  const TestPki stranger = make_test_pki(scratch.path(), "stranger-");
  HttpsServer server(pki);
  server.server().Get("/package", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("package", "application/zip");
  });
  server.start();
  const std::string url = server.base_url() + "/package";
  {
    const ScopedEnv roots("SSL_CERT_FILE", pki.ca_cert.string());
    const auto answer = fetch(url, "");
    ASSERT_TRUE(answer) << answer.error().error;
    EXPECT_EQ(answer->status, STATUS_OK);
    EXPECT_EQ(answer->body, "package");
  }
  {
    const ScopedEnv roots("SSL_CERT_FILE", stranger.ca_cert.string());
    EXPECT_FALSE(fetch(url, ""));
  }
  {
    // A list of folders whose first cannot be read: the roots are looked up in the second.
    const fs::path hashed = scratch.path() / "hashed";
    fs::create_directories(hashed);
    fs::copy_file(pki.ca_cert, hashed / hashed_name(pki.ca_cert));
    const ScopedEnv roots("SSL_CERT_DIR",
                          (scratch.path() / "none").string() + ":" + hashed.string());
    const auto answer = fetch(url, "");
    ASSERT_TRUE(answer) << answer.error().error;
    EXPECT_EQ(answer->body, "package");
  }
  {
    const ScopedEnv roots("SSL_CERT_FILE", (scratch.path() / "none.pem").string());
    const auto answer = fetch(url, "");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error, "can't download " + url + ": can't read the trusted roots " +
                                        (scratch.path() / "none.pem").string() +
                                        ": No such file or directory");
  }
}

}  // namespace
