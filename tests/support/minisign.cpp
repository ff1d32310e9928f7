/*
 * Drives the minisign command-line tool to make key pairs and signatures, and reads the results
 * back from the files it leaves. Making keys ends in reading them, so new and existing pairs are
 * loaded by the same code. Signing bytes first writes them to a file, as the tool signs files.
 * Each run of the tool is given a limit of 20 seconds.
 */
#include "support/minisign.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/child_process.h"
#include "support/scratch.h"

namespace testing_support {

namespace {

constexpr std::chrono::milliseconds MINISIGN_LIMIT{20000};
constexpr const char* MINISIGN = "minisign";
constexpr const char* PUBLIC_SUFFIX = ".pub";
constexpr const char* SECRET_SUFFIX = ".key";
constexpr const char* SIGNATURE_SUFFIX = ".minisig";
constexpr std::string_view KEY_ID_COMMENT = "untrusted comment: minisign public key ";

// The base64 line of a public key file: its second line.
std::string key_line(const std::filesystem::path& public_file) {
  const std::string text = read_file(public_file);
  const size_t start = text.find('\n');
  // With no newline `start` is npos and start + 1 wraps to 0, so this search fails as well and the
  // check below catches it. The second line must end in a newline too.
  const size_t end = text.find('\n', start + 1);
  if (start == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("not a minisign public key file: " + public_file.string());
  }
  return text.substr(start + 1, end - start - 1);
}

}  // namespace

MinisignKeys make_minisign_keys(const std::filesystem::path& folder, const std::string& name) {
  const MinisignKeys files{folder / (name + PUBLIC_SUFFIX), folder / (name + SECRET_SUFFIX), ""};
  std::filesystem::create_directories(folder);
  // -W leaves out the password, which would otherwise be prompted for, and -f lets a pair of the
  // same name be replaced.
  run_tool_or_throw({MINISIGN, "-G", "-f", "-W", "-p", files.public_file.string(), "-s",
                     files.secret_file.string()},
                    MINISIGN_LIMIT);
  return read_minisign_keys(folder, name);
}

MinisignKeys read_minisign_keys(const std::filesystem::path& folder, const std::string& name) {
  MinisignKeys keys{folder / (name + PUBLIC_SUFFIX), folder / (name + SECRET_SUFFIX), ""};
  keys.public_key = key_line(keys.public_file);
  return keys;
}

std::string shown_key_id(const MinisignKeys& keys) {
  const std::string text = read_file(keys.public_file);
  if (!text.starts_with(KEY_ID_COMMENT)) {
    throw std::runtime_error("no key ID in " + keys.public_file.string());
  }
  // The count runs from the end of the prefix to the end of the first line, leaving only the ID.
  return text.substr(KEY_ID_COMMENT.size(), text.find('\n') - KEY_ID_COMMENT.size());
}

const TestSigners& test_signers() {
  // Declared before `signers`, whose initializer writes into it; statics are destroyed in reverse
  // order, so the folder also goes last.
  static const ScratchFolder folder;
  static const TestSigners signers{make_minisign_keys(folder.path(), "maker"),
                                   make_minisign_keys(folder.path(), "other")};
  return signers;
}

std::string minisign_signature(const MinisignKeys& keys, const std::filesystem::path& file,
                               SignatureForm form, const std::string& trusted_comment) {
  const std::filesystem::path signature = file.string() + SIGNATURE_SUFFIX;
  std::vector<std::string> argv = {MINISIGN, "-S",          "-s", keys.secret_file.string(),
                                   "-m",     file.string(), "-x", signature.string()};
  if (form == SignatureForm::Legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
  run_tool_or_throw(argv, MINISIGN_LIMIT);
  return read_file(signature);
}

std::string minisign_bytes(const MinisignKeys& keys, const std::filesystem::path& folder,
                           const std::string& bytes, SignatureForm form,
                           const std::string& trusted_comment) {
  // Each call signs a file of its own, so that signatures made side by side never mix.
  static std::atomic<unsigned> made{0};
  // The counter is shared by the whole process, so the names run signed-0, signed-1 and on even
  // across different parent folders.
  const std::filesystem::path own = folder / ("signed-" + std::to_string(made++));
  std::filesystem::create_directories(own);
  const std::filesystem::path file = own / SIGNED_PACKAGE_NAME;
  write_file(file, bytes);
  return minisign_signature(keys, file, form, trusted_comment);
}

}  // namespace testing_support
