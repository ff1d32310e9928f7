#include "steps/download.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include "steps/arrange.h"
#include "steps/base/console.h"
#include "steps/base/files.h"
#include "steps/base/layout.h"
#include "steps/base/settings.h"
#include "steps/net/package_body.h"
#include "steps/net/ranges.h"
#include "steps/net/transfer.h"
#include "steps/unpack/extract.h"
#include "steps/unpack/stream_unpack.h"
#include "steps/update/release_index.h"
#include "steps/update/update_files.h"
#include "steps/update/update_plan.h"
#include "steps/verify/signature.h"

namespace {

// Packages smaller than this are extracted on one thread. A second thread costs about 0.17 MB of
// its own (its archive, buffer and stack), which from here on stays under 3% of the package; in
// the install benchmark it cut an 8 MB package's install from 0.117 s to 0.089 s.
constexpr size_t SECOND_THREAD_FROM_BYTES = 6 * 1024 * 1024;
constexpr unsigned char FIRST_PRINTABLE = 0x20;  // the bytes below it, and DELETE, are controls
constexpr unsigned char DELETE = 0x7f;
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr std::string_view PACKAGE_FILE_SUFFIX = ".zip";
// An update that would fetch more than this share of the package fetches the package whole: one
// request, and the speculative unpacking as it arrives.
constexpr uint64_t UPDATE_MOST_SHARE_DIVISOR = 2;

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

// The body of the file at `address`, fetched on `connection` within `most_bytes`; none when the
// server does not answer 200 with it, or the transfer fails: the whole package is then fetched,
// and its own request says what is wrong.
std::optional<std::string> fetch_small_file(CURL* connection, const std::string& address,
                                            size_t most_bytes) {
  TransferLimits limits = LIMITS_CURRENT;
  limits.max_body_bytes = most_bytes;
  Transfer transfer;
  transfer.compressed = true;  // the index is text, which the server may compress
  const auto status = fetch_into(connection, address, CA_CURRENT, limits, transfer);
  if (!status || *status != HTTP_OK) return std::nullopt;
  return transfer.body.joined();
}

// The release index of the package at `url`, named `file_name` in its signature, verified with
// the maker's key where `check` holds it. None where an update can't go by it: the server has
// none, it does not read as an index, or it is not the index of the package the signature is
// for. With a key, an index whose signature does not verify fails the step.
StepOutcome<std::optional<ReleaseIndex>> fetch_index(CURL* connection, const std::string& url,
                                                     const std::string& file_name,
                                                     const std::optional<SignatureCheck>& check) {
  const std::string address = index_address(url);
  const std::string signature_at = signature_address(address);
  std::optional<PackageSignature> signature;
  if (check) {
    const auto text = fetch_small_file(connection, signature_at, MOST_SIGNATURE_FILE_BYTES);
    if (!text) return std::nullopt;
    auto parsed = parse_signature(*text);
    if (!parsed) {
      return unverified(url, "the signature of its index " + signature_at +
                                 " is not a minisign signature: " + parsed.error().error);
    }
    if (auto signer = check_signer(*parsed, check->key); !signer) {
      return unverified(url,
                        "the signature of its index " + signature_at + ": " + signer.error().error);
    }
    if (auto named = check_signed_file(*parsed, file_name); !named) {
      return unverified(url,
                        "the signature of its index " + signature_at + ": " + named.error().error);
    }
    signature = std::move(*parsed);
  }
  const auto text = fetch_small_file(connection, address, MOST_INDEX_BYTES);
  if (!text) return std::nullopt;
  if (signature) {
    const std::vector<std::span<const char>> pieces = {*text};
    if (auto verified = check_package(*signature, check->key, pieces, std::nullopt); !verified) {
      return unverified(url, "its index " + address + " does not match the index's signature");
    }
  }
  auto index = parse_index(*text);
  if (!index) return std::nullopt;
  // The package's own signature over the hash the index gives binds the index to the package:
  // an index put beside another package is no guide to it.
  if (check && (check->signature.form != SignedOver::Hash ||
                !check_package(check->signature, check->key, {}, index->package_hash))) {
    return std::nullopt;
  }
  return std::move(*index);
}

// Whether the folder at `path` exists and holds anything.
bool holds_files(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error) && !std::filesystem::is_empty(path, error) &&
         !error;
}

// Fetches what `plan` needs of the package at `url` into `files` and checks every member; false,
// with a line on standard error saying why, where the bytes can't be had or do not match.
bool fetch_planned(CURL* connection, const std::string& url, const ReleaseIndex& index,
                   UpdateFiles& files) {
  const std::vector<ByteRange> ranges = files.ranges();
  std::string address = url;
  std::optional<ErrorRecord> refused;  // why the files refused bytes, which ends the transfer
  auto fetched = ranges.empty()
                     ? StepOutcome<void>()
                     : fetch_ranges(connection, address, CA_CURRENT, LIMITS_CURRENT,
                                    index.package_size, ranges, [&](uint64_t offset, auto bytes) {
                                      auto taken = files.take(offset, bytes);
                                      if (!taken) refused = std::move(taken.error());
                                      return taken.has_value();
                                    });
  if (fetched) fetched = files.finish();
  if (fetched) return true;
  const std::string reason = refused ? refused->error : fetched.error().error;
  write_error_line("can't update from the package's index: " + reason +
                   "; fetching the whole package");
  return false;
}

// Brings the installation folder for `name` up to date with the package at `url` by the
// package's index, fetching only what differs from a full installation; yields a handle on the
// folder. None where the folder holds nothing yet, or an update can't be made and the package
// is to be fetched whole. Fails as a full installation would, once the members are named.
StepOutcome<std::optional<UniqueFd>> update_installation(
    CURL* connection, const std::string& url, const std::string& name, const std::string& file_name,
    const std::optional<SignatureCheck>& check) {
  auto folder = installation_folder(name);
  if (!folder || printable(*folder) != *folder || !holds_files(*folder)) return std::nullopt;
  auto handle = open_folder(*folder);
  if (!handle) return std::nullopt;
  // The main executable, most of a package's bytes, is hashed while the index arrives.
  std::future<std::optional<EarlyHash>> early;
  try {
    early = std::async(std::launch::async, hash_ahead, handle->get(), std::string(MAIN_EXECUTABLE));
  } catch (const std::system_error&) {
    // No thread to be had: the plan hashes it in its turn.
  }
  auto index = fetch_index(connection, url, file_name, check);
  const std::optional<EarlyHash> ahead = early.valid() ? early.get() : std::nullopt;
  if (!index) return std::unexpected(index.error());
  if (!*index) return std::nullopt;
  auto plan = plan_update(**index, handle->get(), PLAN_THREADS, ahead);
  if (!plan || plan->fetched_bytes > (*index)->package_size / UPDATE_MOST_SHARE_DIVISOR) {
    return std::nullopt;
  }
  const size_t written = static_cast<size_t>(
      std::count_if(plan->members.begin(), plan->members.end(), [](const PlannedMember& member) {
        return member.action == MemberAction::Fetch || member.action == MemberAction::Rebuild;
      }));
  // Every member written stays open, nameless, until all have passed their hashes.
  const DescriptorAllowance allowance(written + DescriptorAllowance::KEPT_FREE);
  if (allowance.share(1, 0) < written) return std::nullopt;
  UpdateFiles files(**index, *plan, handle->get(), *folder);
  if (!fetch_planned(connection, url, **index, files)) return std::nullopt;
  std::vector<std::string> names;
  names.reserve((*index)->members.size());
  for (const IndexedMember& member : (*index)->members) names.push_back(member.name);
  write_line("Files in the zip: " + format_member_list(names));
  PATH_CURRENT = *folder;
  if (auto named = files.name_members(); !named) return std::unexpected(named.error());
  return std::optional(std::move(*handle));
}

// Fetches the whole package from `url` and unpacks it into the installation folder for `name`,
// checking it against `check` first where there is one; yields a handle on the folder.
StepOutcome<UniqueFd> install_whole_package(CURL* connection, const std::string& url,
                                            const std::string& name,
                                            std::optional<SignatureCheck>& check) {
  Transfer transfer;
  // Where nameless files can wait for the installation folder; a home that cannot be found now
  // fails later, in its turn, as it always did.
  if (auto planned = installation_folder(name)) {
    transfer.speculation_folder = existing_ancestor(*planned);
  }
  if (check) transfer.hash = &check->hash;
  auto status = fetch_into(connection, url, CA_CURRENT, LIMITS_CURRENT, transfer);
  if (!status) return std::unexpected(status.error());
  if (*status != HTTP_OK) {
    const std::string code = std::to_string(*status);
    write_line("Failed to download the zip file. Status code: " + code);
    return fail(code);
  }
  if (check) {
    if (auto verified = verify_package(connection, url, *check, transfer); !verified) {
      return std::unexpected(verified.error());
    }
  }
  auto folder = unpack(transfer, name);
  // The package is done with: give its memory and any files not taken back before arranging.
  transfer.speculation.reset();
  transfer.arriving.reset();
  transfer.body.release();
  return folder;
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
  // With the maker's key built in, the signature comes first, and the package must match it.
  std::optional<SignatureCheck> check;
  if (!KEY_CURRENT.empty()) {
    auto prepared = prepare_check(connection->get(), url, package_file_name(mode, system));
    if (!prepared) return std::unexpected(prepared.error());
    check.emplace(std::move(*prepared));
  }
  // The index is signed as the package's file with INDEX_SUFFIX added.
  const std::string index_file = package_file_name(mode, system) + std::string(INDEX_SUFFIX);
  auto updated = update_installation(connection->get(), url, name, index_file, check);
  if (!updated) return std::unexpected(updated.error());
  auto folder = *updated ? StepOutcome<UniqueFd>(std::move(**updated))
                         : install_whole_package(connection->get(), url, name, check);
  if (!folder) return std::unexpected(folder.error());
  if (auto arranged = move_bin_file(folder->get(), PATH_CURRENT, system); !arranged) {
    return std::unexpected(arranged.error());
  }
  write_line("Tavena " + PATH_CURRENT + " (" + name + ") downloaded successfully.");
  return PATH_CURRENT;
}
