#include "support/arrived_package.h"

#include "steps/unpack/archive.h"

namespace testing_support {

std::vector<std::optional<CentralEntry>> central_entries_of(const std::string& package) {
  auto archive = open_archive(package);
  if (!archive) return {};
  ArrivingBytes bytes(package.data());
  bytes.publish(package.size());
  bytes.finish();
  return central_entries(bytes, archive->get());
}

}  // namespace testing_support
