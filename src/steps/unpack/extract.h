// Unpacking a ZIP archive held in memory into a folder: members inflated on several threads into
// nameless files, given their names in archive order.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "steps/base/files.h"
#include "steps/base/step_outcome.h"
#include "steps/unpack/archive.h"

/// Threads that extract_members inflates on unless told otherwise. More would gain little: a
/// package's time goes mostly to its largest member, which one thread inflates alone, and each
/// thread holds an archive of its own.
inline constexpr size_t EXTRACT_THREADS = 2;

/// For the member at `index` in archive order: a nameless file on the folder's file system that
/// already holds exactly its inflated bytes, handed over to the caller, or none to inflate it.
using PreparedFile = std::function<UniqueFd(size_t index)>;

/// Told once, on any thread, that no member's bytes will be read from the package again.
using PackageRead = std::function<void()>;

/// Extracts every member of the package `archive`, opened and checked over the runs `package`,
/// beneath the folder open as the handle `folder`, named `shown` in error records: each at its
/// safe path, folders made as needed, existing files replaced, other files left alone, and no
/// stored permission bits or times applied. Nothing is written outside the folder and no symbolic
/// link is followed below it (see files.h); each member is read raw from `package` and checked
/// against the central directory (see raw_member.h), failing before it inflates past its
/// declared size.
/// A member that the central directory calls a symbolic link is made as one where its target
/// stays inside the folder (see links.h), and fails otherwise. Temporaries a killed run left in
/// the folders written are removed. Members are inflated on up to `threads` threads (no more than
/// there are processors), but appear under their names strictly in archive order. Fails with the
/// first member, in archive order, that cannot be read or written: exactly the members before it
/// stay, and nothing of later ones. The calling thread reads through `archive`; each other thread
/// opens an archive of its own over `package`. Each file member gets the file `prepared` yields
/// for it, where it yields one, instead of being inflated; the names, order and failures are the
/// same. Half of the descriptors that members
/// finished ahead of their turn could take are then left to whoever prepares the files. Each
/// file has the bits the arrangement for `system` gives it (arranged_mode) before its name, so
/// that a run that stops midway never leaves the main executable there but not runnable. Where
/// the folder's file system has no nameless files, it is extract_in_order. Where `read` is given,
/// it may be called once, on any thread, as soon as every member taken is written or has failed
/// and none will be taken again, while names may still be given: from then on neither the bytes
/// of `package` nor `prepared` is used, and the caller may let them go (the names come from the
/// archive's own memory). Where it is not called, they are used until the extraction ends.
StepOutcome<void> extract_members(zip_t* archive, PackagePieces package, int folder,
                                  const std::string& shown, size_t threads = EXTRACT_THREADS,
                                  const PreparedFile& prepared = PreparedFile(),
                                  std::string_view system = {},
                                  const PackageRead& read = PackageRead());

/// extract_members one member after another on the calling thread, through `archive` over
/// `package`, each written to a temporary name and renamed into place: for file systems without
/// nameless files. Same names, order, modes, outcomes and failures.
StepOutcome<void> extract_in_order(zip_t* archive, PackagePieces package, int folder,
                                   const std::string& shown, std::string_view system = {});
