/*
 * Opens the target folder, then the package, and hands both to the global extract_members; the
 * first error ends the work and is passed on.
 */
#include "support/extract_in_memory.h"

#include "steps/base/files.h"
#include "steps/unpack/archive.h"

namespace testing_support {

StepOutcome<void> extract_members(std::span<const char> package, const std::string& folder,
                                  size_t threads) {
  const auto handle = open_folder(folder);
  if (!handle) return std::unexpected(handle.error());
  const std::span<const char> runs[] = {package};
  auto archive = open_archive(PackagePieces(runs));
  if (!archive) return std::unexpected(archive.error());
  // The leading :: picks the global function, which this one's name hides.
  return ::extract_members(archive->get(), runs, handle->get(), folder, threads);
}

}  // namespace testing_support
