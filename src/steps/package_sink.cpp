#include "steps/package_sink.h"

#include <sys/stat.h>

#include <exception>

namespace {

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

}  // namespace

PackageSink::PackageSink(PackageHasher* hash, const std::string& destination)
    : hash_(hash), folder_(destination.empty() ? std::string() : existing_ancestor(destination)) {}

void PackageSink::restart(std::optional<size_t> announced, size_t most_bytes) {
  release();
  announced_ = announced;
  most_bytes_ = most_bytes;
  started_ = false;
  if (hash_ != nullptr) (void)hash_->restart();  // a failure shows when it is finished
}

void PackageSink::arrived(const PackageBody& body, std::span<const char> bytes) {
  if (hash_ != nullptr) hash_->add(bytes);
  if (!started_) start_readers(body);
  if (arriving_) publish(body);
}

void PackageSink::finished() {
  if (arriving_) arriving_->finish();
}

void PackageSink::release() {
  speculation_.reset();
  arriving_.reset();
}

// Starts the readers on the package's first bytes, where a folder is given: in its one reserved
// block, or in blocks as they are added, as many as the limit allows.
void PackageSink::start_readers(const PackageBody& body) {
  started_ = true;
  if (folder_.empty()) return;
  try {
    if (announced_) {
      arriving_ = std::make_unique<ArrivingBytes>(body.block(0));
      blocks_published_ = 1;
    } else {
      arriving_ =
          std::make_unique<ArrivingBytes>(BODY_BLOCK_BYTES, most_bytes_ / BODY_BLOCK_BYTES + 1);
      blocks_published_ = 0;
    }
    speculation_ = std::make_unique<Speculation>(*arriving_, folder_);
  } catch (const std::exception&) {
    arriving_.reset();
  }
}

// Hands the readers each block added to the body since they last looked, then the bytes now
// held. Past the blocks they can track, they are stopped.
void PackageSink::publish(const PackageBody& body) {
  while (blocks_published_ < body.blocks()) {
    if (!arriving_->add_fragment(body.block(blocks_published_))) {
      arriving_->stop();
      return;
    }
    ++blocks_published_;
  }
  arriving_->publish(body.size());
}
