#include "steps/download.h"

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "steps/arrange.h"
#include "steps/base/console.h"
#include "steps/base/files.h"
#include "steps/base/installation_folder.h"
#include "steps/base/layout.h"
#include "steps/base/settings.h"
#include "steps/net/ranges.h"
#include "steps/net/transfer.h"
#include "steps/package_sink.h"
#include "steps/release_fetch.h"
#include "steps/unpack/archive.h"
#include "steps/unpack/extract.h"
#include "steps/unpack/stream_unpack.h"
#include "steps/update/release_index.h"
#include "steps/update/update_files.h"
#include "steps/update/update_plan.h"

namespace {

// Packages smaller than this are extracted on one thread. A second thread costs about 0.17 MB of
// its own (its archive, buffer and stack), which from here on stays under 3% of the package; in
// the install benchmark it cut an 8 MB package's install from 0.117 s to 0.089 s.
constexpr size_t SECOND_THREAD_FROM_BYTES = 6 * 1024 * 1024;
constexpr std::string_view PACKAGE_FILE_SUFFIX = ".zip";
// An update that would fetch more than this share of the package fetches the package whole: one
// request, and the speculative unpacking as it arrives.
constexpr uint64_t UPDATE_MOST_SHARE_DIVISOR = 2;

// The central directory's entries, each checked against libzip's reading; all empty without a
// speculation to match them with.
using Entries = std::vector<std::optional<CentralEntry>>;

// Writes the line that lists the package's members by `names`.
void write_member_line(const std::vector<std::string>& names) {
  write_line("Files in the zip: " + format_member_list(names));
}

// Unpacks the package into the installation folder, chosen and created only once the package has
// opened as an archive and fits the free space, so that a bad package leaves the disk untouched.
// Yields a handle on the folder: resolved once here, it is the folder the arrangement works in,
// whatever links on the way to it change meanwhile. `read` is told once no member's bytes are read
// any more (see extract_members).
StepOutcome<UniqueFd> unpack(const Transfer& transfer, const PackageSink& sink,
                             const std::string& name, const std::string& system,
                             const PackageRead& read) {
  Speculation* const speculation = sink.speculation();
  const std::vector<std::span<const char>> package = transfer.body.pieces();
  // Opened and checked once, for the list, the room check and the extraction's first thread.
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  auto names = member_names(archive->get());
  if (!names) return std::unexpected(names.error());
  write_member_line(*names);
  const Entries entries =
      speculation ? central_entries(*sink.arriving(), archive->get()) : Entries(names->size());
  auto folder = installation_folder(name);
  if (!folder) return std::unexpected(folder.error());
  if (auto nameable = check_printable(*folder); !nameable) return std::unexpected(nameable.error());
  PATH_CURRENT = *folder;
  // Files unpacked already as the package arrived take their room before it is checked; those
  // that no member will use are let go of first.
  const auto check = [&](const Occupied& unpacked) {
    return check_room(archive->get(), *names, PATH_CURRENT, unpacked);
  };
  if (auto room = speculation ? speculation->settle(entries, check) : check({}); !room) {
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
  const bool inflating = !speculation || speculation->left_to_inflate(entries) > 0;
  const size_t threads =
      inflating && transfer.body.size() >= SECOND_THREAD_FROM_BYTES ? EXTRACT_THREADS : 1;
  const PreparedFile prepared =
      speculation ? speculated_files(*speculation, entries) : PreparedFile();
  if (auto extracted = extract_members(archive->get(), package, handle->get(), PATH_CURRENT,
                                       threads, prepared, system, read);
      !extracted) {
    return std::unexpected(extracted.error());
  }
  return handle;
}

// Fetches what `plan` needs of the package at `url` into `files` and checks every member; fails
// saying why, where the bytes can't be had or do not match.
StepOutcome<void> fetch_planned(CURL* connection, const std::string& url, const ReleaseIndex& index,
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
  if (fetched || !refused) return fetched;
  return std::unexpected(std::move(*refused));
}

// Checks that the files, links and folders `plan` makes in `folder` fit its free space, counted
// as a full installation counts its members.
StepOutcome<void> check_planned_room(const ReleaseIndex& index, const UpdatePlan& plan,
                                     const std::string& folder) {
  std::vector<uint64_t> sizes;
  size_t folders = 0;
  for (size_t member = 0; member < plan.members.size(); ++member) {
    const MemberAction action = plan.members[member].action;
    if (action == MemberAction::MakeFolder) ++folders;
    if (action == MemberAction::Fetch || action == MemberAction::Rebuild ||
        action == MemberAction::MakeLink) {
      sizes.push_back(index.members[member].size);
    }
  }
  // Nothing is reclaimed: a replaced file's room comes back only once the new one has its name.
  return check_room_for(sizes, folders, folder, {});
}

// Why the installation folder is not updated, and the package is fetched whole instead.
struct WholePackage {
  std::string why;
};

// An installation folder brought up to date, and where it holds the package's updater.
struct Updated {
  UniqueFd folder;
  UpdaterAt updater = UpdaterAt::Plugins;
};

// The installation folder brought up to date, or why it is not.
using UpdateEnd = std::variant<Updated, WholePackage>;

// Brings the installation folder for `name` up to date with the package at `url`, signed as
// `file_name`, by the package's index, fetching only what differs from a full installation;
// yields a handle on the folder, or why it is to be installed from the whole package instead
// (the folder holds nothing yet, or an update can't be made). Fails as a full installation
// would, once the members are named.
StepOutcome<UpdateEnd> update_installation(CURL* connection, const std::string& url,
                                           const std::string& name, const std::string& system,
                                           const std::string& file_name,
                                           const std::optional<SignatureCheck>& check) {
  auto folder = installation_folder(name);
  if (!folder || !check_printable(*folder) || !holds_files(*folder)) {
    return WholePackage{"there is no installation to update"};
  }
  auto handle = open_folder(*folder);
  if (!handle) return WholePackage{handle.error().error};
  // The main executable, most of a package's bytes, is hashed while the index arrives.
  std::future<std::optional<EarlyHash>> early;
  try {
    early = std::async(std::launch::async, hash_ahead, handle->get(), std::string(MAIN_EXECUTABLE));
  } catch (const std::system_error&) {
    // No thread to be had: the plan hashes it in its turn.
  }
  auto answer = fetch_index(connection, url, file_name, check);
  const std::optional<EarlyHash> ahead = early.valid() ? early.get() : std::nullopt;
  if (!answer) return std::unexpected(answer.error());
  if (const auto* none = std::get_if<NoIndex>(&*answer)) return WholePackage{none->why};
  const ReleaseIndex& index = std::get<ReleaseIndex>(*answer);
  auto plan = plan_update(index, handle->get(), PLAN_THREADS, ahead);
  if (!plan) return WholePackage{plan.error().error};
  if (plan->fetched_bytes > index.package_size / UPDATE_MOST_SHARE_DIVISOR) {
    return WholePackage{"an update would fetch more than the package's share it saves"};
  }
  const size_t written = static_cast<size_t>(
      std::count_if(plan->members.begin(), plan->members.end(), [](const PlannedMember& member) {
        return member.action == MemberAction::Fetch || member.action == MemberAction::Rebuild;
      }));
  // Every member written stays open, nameless, until all have passed their hashes.
  const DescriptorAllowance allowance(written + DescriptorAllowance::KEPT_FREE);
  if (const size_t open_at_once = allowance.share(1, 0); open_at_once < written) {
    const std::string why = "it writes " + std::to_string(written) +
                            " files, and the limit on open files lets it hold " +
                            std::to_string(open_at_once) + " open";
    write_error_line("can't update from the package's index: " + why +
                     "; fetching the whole package");
    return WholePackage{why};
  }
  // The whole package would take more room still: a folder short of it fails here, untouched.
  if (auto room = check_planned_room(index, *plan, *folder); !room) {
    return std::unexpected(room.error());
  }
  UpdateFiles files(index, *plan, handle->get(), *folder);
  if (auto fetched = fetch_planned(connection, url, index, files); !fetched) {
    // The room checked is gone (another program took it): a full installation fails alike, once
    // it has fetched the whole package for nothing.
    if (files.out_of_room()) return std::unexpected(fetched.error());
    write_error_line("can't update from the package's index: " + fetched.error().error +
                     "; fetching the whole package");
    return WholePackage{fetched.error().error};
  }
  std::vector<std::string> names;
  names.reserve(index.members.size());
  for (const IndexedMember& member : index.members) names.push_back(member.name);
  write_member_line(names);
  PATH_CURRENT = *folder;
  if (auto named = files.name_members(system); !named) return std::unexpected(named.error());
  // The updater went to its place; a package without one fails the arrangement, as it would
  // after a full installation.
  const bool settled = std::ranges::any_of(
      plan->members, [](const PlannedMember& member) { return member.settled != member.relative; });
  return Updated{std::move(*handle), settled ? UpdaterAt::Settled : UpdaterAt::Plugins};
}

// Fetches the whole package from `url` and unpacks it into the installation folder for `name`,
// checking it against `check` first where there is one; yields a handle on the folder.
StepOutcome<UniqueFd> install_whole_package(CURL* connection, const std::string& url,
                                            const std::string& name, const std::string& system,
                                            std::optional<SignatureCheck>& check) {
  Transfer transfer;
  // A home that cannot be found now fails later, in its turn, as it always did.
  const auto planned = installation_folder(name);
  PackageSink sink(check ? &check->hash : nullptr, planned ? *planned : "");
  transfer.sink = &sink;
  auto status = fetch_into(connection, url, CA_CURRENT, LIMITS_CURRENT, transfer);
  if (!status) return std::unexpected(status.error());
  if (*status != HTTP_OK) {
    const std::string code = std::to_string(*status);
    write_line("Failed to download the zip file. Status code: " + code);
    return fail(code);
  }
  if (check) {
    if (auto verified = verify_package(connection, url, *check, transfer.body.pieces());
        !verified) {
      return std::unexpected(verified.error());
    }
  }
  // Once every member is written, the readers and the package's memory are let go of on a thread
  // of their own while the last members get their names: for the realistic benchmark package,
  // giving back its 134 MB took 12 to 24 ms after the last byte, and ending the readers 2 to 6 ms.
  std::jthread letting_go;
  const PackageRead let_go = [&] {
    try {
      letting_go = std::jthread([&] {
        sink.release();
        transfer.body.release();
      });
    } catch (const std::system_error&) {
      // No thread to be had: they are let go of after the extraction.
    }
  };
  auto folder = unpack(transfer, sink, name, system, let_go);
  if (letting_go.joinable()) letting_go.join();
  // The package is done with: give its memory and any files not taken back before arranging.
  sink.release();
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
    auto prepared = fetch_signature_check(connection->get(), url, package_file_name(mode, system));
    if (!prepared) return std::unexpected(prepared.error());
    check.emplace(std::move(*prepared));
  }
  auto updated = update_installation(connection->get(), url, name, system,
                                     package_file_name(mode, system), check);
  if (!updated) return std::unexpected(updated.error());
  auto* const updated_folder = std::get_if<Updated>(&*updated);
  // The extraction leaves the updater in plugins/ for the arrangement.
  const UpdaterAt updater = updated_folder ? updated_folder->updater : UpdaterAt::Plugins;
  auto folder = updated_folder ? StepOutcome<UniqueFd>(std::move(updated_folder->folder))
                               : install_whole_package(connection->get(), url, name, system, check);
  if (!folder) return std::unexpected(folder.error());
  if (auto arranged = move_bin_file(folder->get(), PATH_CURRENT, system, updater); !arranged) {
    return std::unexpected(arranged.error());
  }
  write_line("Tavena " + PATH_CURRENT + " (" + name + ") downloaded successfully.");
  return PATH_CURRENT;
}
