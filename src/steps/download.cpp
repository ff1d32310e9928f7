#include "steps/download.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "steps/arrange.h"
#include "steps/console.h"
#include "steps/extract.h"
#include "steps/files.h"
#include "steps/layout.h"
#include "steps/package_body.h"
#include "steps/settings.h"
#include "steps/signature.h"
#include "steps/stream_unpack.h"
#include "steps/transfer.h"

namespace {

// Packages smaller than this are extracted on one thread. A second thread costs about 0.17 MB of
// its own (its archive, buffer and stack), which from here on stays under 3% of the package; in
// the install benchmark it cut an 8 MB package's install from 0.117 s to 0.089 s.
constexpr size_t SECOND_THREAD_FROM_BYTES = 6 * 1024 * 1024;
constexpr unsigned char FIRST_PRINTABLE = 0x20;  // the bytes below it, and DELETE, are controls
constexpr unsigned char DELETE = 0x7f;
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr std::string_view PACKAGE_FILE_SUFFIX = ".zip";

// The central directory's entries, each checked against libzip's reading; all empty without a
// speculation to match them with.
using Entries = std::vector<std::optional<CentralEntry>>;

// The maker's key, the signature that the package must match, and the hash taken of the package
// as it arrives where the signature is over its hash.
struct SignatureCheck {
  PublicKey key;
  PackageSignature signature;
  PackageHash hash;
  std::string file_name;  // the file the maker signs the package as
};

// Writes the line that lists the package's members; yields their names.
StepOutcome<std::vector<std::string>> list_members(zip_t* archive) {
  auto names = member_names(archive);
  if (!names) return names;
  write_line("Files in the zip: " + format_member_list(*names));
  return names;
}

// The path with each control character written as "\x" and two hex digits, for a one-line record.
std::string printable(const std::string& path) {
  std::string shown;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= FIRST_PRINTABLE && byte != DELETE) {
      shown += c;
      continue;
    }
    shown += "\\x";
    shown += HEX_DIGITS[byte >> 4];
    shown += HEX_DIGITS[byte & 0xf];
  }
  return shown;
}

// The installation folder for `name`, ~/Marlun/tavena-<name> with the home folder put in.
StepOutcome<std::string> installation_folder(const std::string& name) {
  return expand_home(std::string(PATH_DESKTOP) + "/" + installation_folder_name(name));
}

// Unpacks the package into the installation folder, chosen and created only once the package has
// opened as an archive and fits the free space, so that a bad package leaves the disk untouched.
// Yields a handle on the folder: resolved once here, it is the folder the arrangement works in,
// whatever links on the way to it change meanwhile.
StepOutcome<UniqueFd> unpack(Transfer& transfer, const std::string& name) {
  const std::vector<std::span<const char>> package = transfer.body.pieces();
  // Opened and checked once, for the list, the room check and the extraction's first thread.
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  auto names = list_members(archive->get());
  if (!names) return std::unexpected(names.error());
  const Entries entries = transfer.speculation ? central_entries(*transfer.arriving, archive->get())
                                               : Entries(names->size());
  auto folder = installation_folder(name);
  if (!folder) return std::unexpected(folder.error());
  // A line break in the path would break the console lines and the menu entry that name it.
  if (printable(*folder) != *folder) {
    return fail("can't install into " + printable(*folder) + ": its path holds control characters");
  }
  PATH_CURRENT = *folder;
  // Files unpacked already as the package arrived take their room before it is checked; those
  // that no member will use are let go of first.
  const auto check = [&](uint64_t unpacked) {
    return check_room(archive->get(), *names, PATH_CURRENT, unpacked);
  };
  if (auto room = transfer.speculation ? transfer.speculation->settle(entries, check) : check(0);
      !room) {
    return std::unexpected(room.error());
  }
  // The extraction reads the names through its archives: this copy goes before their memory comes.
  names->clear();
  names->shrink_to_fit();
  if (auto made = create_folders(PATH_CURRENT); !made) return std::unexpected(made.error());
  auto handle = open_folder(PATH_CURRENT);
  if (!handle) return handle;
  // Where every file member was unpacked ahead, only names are left to give, one at a time: a
  // second thread would first open an archive of its own. For the realistic benchmark package
  // that was a quarter of the CPU time spent after the last byte (24 of 95 ms).
  const bool inflating =
      !transfer.speculation || transfer.speculation->left_to_inflate(entries) > 0;
  const size_t threads =
      inflating && transfer.body.size() >= SECOND_THREAD_FROM_BYTES ? EXTRACT_THREADS : 1;
  const PreparedFile prepared =
      transfer.speculation ? speculated_files(*transfer.speculation, entries) : PreparedFile();
  if (auto extracted =
          extract_members(archive->get(), package, handle->get(), PATH_CURRENT, threads, prepared);
      !extracted) {
    return std::unexpected(extracted.error());
  }
  return handle;
}

// The nearest folder on the way to `path` that exists (`path` itself included), found through
// whatever links lead there; empty when the first thing that exists on the way is no folder.
std::string existing_ancestor(std::string path) {
  for (;;) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? path : std::string();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    path.resize(slash);
  }
}

// The failure of a package from `url` that can't be shown to be the maker's, for `reason`.
std::unexpected<ErrorRecord> unverified(const std::string& url, const std::string& reason) {
  return fail("can't verify the package from " + url + ": " + reason);
}

// The maker's signature for the package at `url`, fetched on `connection` and checked as far as
// it can be without the package: its format, its key, its global signature and the file it was
// signed as, `file_name`.
StepOutcome<PackageSignature> fetch_signature(CURL* connection, const std::string& url,
                                              const PublicKey& key, const std::string& file_name) {
  const std::string address = signature_address(url);
  TransferLimits limits = LIMITS_CURRENT;
  limits.max_body_bytes = MOST_SIGNATURE_FILE_BYTES;
  Transfer transfer;
  transfer.fetched = "signature";
  const auto status = fetch_into(connection, address, CA_CURRENT, limits, transfer);
  const auto not_minisign = [&](const std::string& detail) {
    return unverified(url, "its signature " + address + " is not a minisign signature: " + detail);
  };
  if (!status && transfer.over_limit) {
    return not_minisign("it is larger than " + std::to_string(MOST_SIGNATURE_FILE_BYTES) +
                        " bytes");
  }
  if (!status) return std::unexpected(status.error());
  if (*status != HTTP_OK) {
    return unverified(url, "the server has no signature for it (status " + std::to_string(*status) +
                               " for " + address + ")");
  }
  auto signature = parse_signature(transfer.body.joined());
  if (!signature) return not_minisign(signature.error().error);
  if (auto signer = check_signer(*signature, key); !signer) {
    return unverified(url, signer.error().error);
  }
  if (auto signed_file = check_signed_file(*signature, file_name); !signed_file) {
    return unverified(url, signed_file.error().error);
  }
  return signature;
}

// The maker's key and the signature of the package at `url`, signed as `file_name`, checked as
// far as they can be before the package comes.
StepOutcome<SignatureCheck> prepare_check(CURL* connection, const std::string& url,
                                          const std::string& file_name) {
  auto key = parse_public_key(KEY_CURRENT);
  if (!key) {
    return unverified(url,
                      "the installer's key is not a minisign public key: " + key.error().error);
  }
  auto signature = fetch_signature(connection, url, *key, file_name);
  if (!signature) return std::unexpected(signature.error());
  return SignatureCheck{*key, std::move(*signature), PackageHash(), file_name};
}

// Checks the package held in `transfer` against the signature. Where it does not match, fetches
// the signature once more and checks again: a release may have been put in place between the
// two requests.
StepOutcome<void> verify_package(CURL* connection, const std::string& url, SignatureCheck& check,
                                 const Transfer& transfer) {
  const std::vector<std::span<const char>> pieces = transfer.body.pieces();
  const std::optional<PackageDigest> digest =
      transfer.hash != nullptr ? check.hash.finish() : std::nullopt;
  if (check_package(check.signature, check.key, pieces, digest)) return {};
  auto again = fetch_signature(connection, url, check.key, check.file_name);
  if (!again) return std::unexpected(again.error());
  if (auto verified = check_package(*again, check.key, pieces, digest); !verified) {
    return unverified(url, verified.error().error);
  }
  return {};
}

}  // namespace

std::string package_address(std::string_view base, std::string_view mode, std::string_view system) {
  std::string address(base);
  address += "/installer?mode=";
  address += mode;
  address += "&op_system=";
  address += system;
  return address;
}

std::string package_file_name(std::string_view mode, std::string_view system) {
  return std::string(mode) + "-" + std::string(system) + std::string(PACKAGE_FILE_SUFFIX);
}

StepOutcome<std::string> download_tavena_version(const std::string& name, const std::string& mode,
                                                 const std::string& system) {
  const std::string url = package_address(URL_CURRENT, mode, system);
  auto connection = open_connection(url);
  if (!connection) return std::unexpected(connection.error());
  Transfer transfer;
  // Where nameless files can wait for the installation folder; a home that cannot be found now
  // fails later, in its turn, as it always did.
  if (auto planned = installation_folder(name)) {
    transfer.speculation_folder = existing_ancestor(*planned);
  }
  // With the maker's key built in, the signature comes first, and the package must match it.
  std::optional<SignatureCheck> check;
  if (!KEY_CURRENT.empty()) {
    auto prepared = prepare_check(connection->get(), url, package_file_name(mode, system));
    if (!prepared) return std::unexpected(prepared.error());
    check.emplace(std::move(*prepared));
    transfer.hash = &check->hash;
  }
  auto status = fetch_into(connection->get(), url, CA_CURRENT, LIMITS_CURRENT, transfer);
  if (!status) return std::unexpected(status.error());
  if (*status != HTTP_OK) {
    const std::string code = std::to_string(*status);
    write_line("Failed to download the zip file. Status code: " + code);
    return fail(code);
  }
  if (check) {
    if (auto verified = verify_package(connection->get(), url, *check, transfer); !verified) {
      return std::unexpected(verified.error());
    }
  }
  auto folder = unpack(transfer, name);
  // The package is done with: give its memory and any files not taken back before arranging.
  transfer.speculation.reset();
  transfer.arriving.reset();
  transfer.body.release();
  if (!folder) return std::unexpected(folder.error());
  if (auto arranged = move_bin_file(folder->get(), PATH_CURRENT, system); !arranged) {
    return std::unexpected(arranged.error());
  }
  write_line("Tavena " + PATH_CURRENT + " (" + name + ") downloaded successfully.");
  return PATH_CURRENT;
}
