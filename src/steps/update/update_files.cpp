#include "steps/update/update_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "steps/base/layout.h"
#include "steps/base/member_paths.h"
#include "steps/unpack/archive.h"
#include "steps/unpack/inflate.h"
#include "steps/unpack/zip_records.h"

namespace {

constexpr const char* OUT_OF_ORDER = "bytes came out of order";

std::string mismatch(const IndexedMember& member) {
  return "the member " + member.name + " of the package does not match its index";
}

}  // namespace

UpdateFiles::UpdateFiles(const ReleaseIndex& index, const UpdatePlan& plan, int folder,
                         std::string shown)
    : index_(index),
      plan_(plan),
      folder_(folder),
      shown_(std::move(shown)),
      files_(plan.members.size()),
      buffer_(make_member_buffer()) {
  for (size_t member = 0; member < plan.members.size(); ++member) {
    const PlannedMember& planned = plan.members[member];
    const IndexedMember& indexed = index.members[member];
    if (planned.action == MemberAction::Fetch && indexed.compressed_size > 0) {
      spans_.push_back({indexed.data_offset, indexed.compressed_size, member, 0});
    }
    for (size_t block = 0; block < planned.copied_from.size(); ++block) {
      if (planned.copied_from[block]) continue;
      const IndexedBlock& fetched = indexed.blocks[block];
      spans_.push_back({fetched.compressed_offset, fetched.compressed_size, member, block});
    }
  }
}

std::vector<ByteRange> UpdateFiles::ranges() const {
  std::vector<ByteRange> runs;
  runs.reserve(spans_.size());
  for (const Span& span : spans_) runs.push_back({span.offset, span.size});
  return runs;
}

bool UpdateFiles::refuse(std::string why) {
  failure_ = std::move(why);
  return false;
}

std::unexpected<ErrorRecord> UpdateFiles::refused() { return fail(std::exchange(failure_, {})); }

StepOutcome<void> UpdateFiles::take(uint64_t offset, std::span<const char> bytes) {
  if (span_ == nullptr || span_taken_ == span_->size) {
    const auto next =
        std::lower_bound(spans_.begin(), spans_.end(), offset,
                         [](const Span& span, uint64_t at) { return span.offset < at; });
    if (next == spans_.end() || next->offset != offset) return fail(OUT_OF_ORDER);
    if (auto started = start_span(*next); !started) return started;
  } else if (offset != span_->offset + span_taken_) {
    return fail(OUT_OF_ORDER);
  }
  const IndexedMember& member = index_.members[span_->member];
  span_taken_ += bytes.size();
  if (!member.blocks.empty() && plan_.members[span_->member].action == MemberAction::Rebuild) {
    const uint64_t block_size = member.blocks[span_->block].size;
    if (!write_inflated(bytes, block_size - span_inflated_)) return refused();
    if (span_taken_ == span_->size) {
      if (span_inflated_ != block_size) return fail(mismatch(member));
      content_blocks_done_ = span_->block + 1;
    }
    return {};
  }
  if (member.method == zip_method::STORED) {
    if (bytes.size() > member.size - written_) return fail(mismatch(member));
    if (!write_out(bytes)) return refused();
    return {};
  }
  if (!write_inflated(bytes, member.size - written_)) return refused();
  return {};
}

StepOutcome<void> UpdateFiles::start_span(const Span& span) {
  if (span_ != nullptr && span_taken_ != span_->size) return fail(OUT_OF_ORDER);
  if (!member_ || *member_ != span.member) {
    if (member_) {
      if (auto completed = complete_member(); !completed) return completed;
    }
    if (auto opened = open_member(span.member); !opened) return opened;
  }
  if (plan_.members[span.member].action == MemberAction::Rebuild) {
    if (auto copied = copy_content_blocks_before(span.block); !copied) return copied;
  } else if (span_ != nullptr && span_->member == span.member) {
    return fail(OUT_OF_ORDER);  // a whole member has one run
  }
  if (auto started = inflater_.start(); !started) return started;
  span_ = &span;
  span_taken_ = 0;
  span_inflated_ = 0;
  stream_ended_ = false;
  return {};
}

StepOutcome<void> UpdateFiles::open_member(size_t member) {
  member_ = member;
  file_ = UniqueFd(open_nameless_file(folder_));
  if (!file_) {
    return fail("can't write " + shown_ + "/" + plan_.members[member].relative + ": " +
                errno_text());
  }
  written_ = 0;
  content_blocks_done_ = 0;
  (void)hasher_.restart();  // whatever an abandoned member left in it goes
  return {};
}

// Inflates `compressed`, the next bytes of the current run, into the member's file; more than
// `most` bytes out of it, or bytes after its stream's end, do not match the index.
bool UpdateFiles::write_inflated(std::span<const char> compressed, uint64_t most) {
  const InflatedSink written = [this](std::span<const char> inflated) {
    span_inflated_ += inflated.size();
    return write_out(inflated);
  };
  const InflateStep step = inflater_.inflate(compressed, most, written);
  stream_ended_ = inflater_.ended();
  if (step == InflateStep::Refused) return refuse(mismatch(index_.members[span_->member]));
  return step == InflateStep::Taken;
}

bool UpdateFiles::write_out(std::span<const char> bytes) {
  if (!write_all(file_.get(), bytes.data(), bytes.size())) {
    return refuse("can't write " + shown_ + "/" + plan_.members[*member_].relative + ": " +
                  errno_text());
  }
  hasher_.add(bytes);
  written_ += bytes.size();
  return true;
}

// Writes the content blocks from the file on disk that come before `block` and after those written.
StepOutcome<void> UpdateFiles::copy_content_blocks_before(size_t block) {
  const PlannedMember& planned = plan_.members[*member_];
  const IndexedMember& member = index_.members[*member_];
  for (; content_blocks_done_ < block; ++content_blocks_done_) {
    const auto& from = planned.copied_from[content_blocks_done_];
    if (!from) return fail(OUT_OF_ORDER);  // a fetched block that never came
    uint64_t at = *from;
    for (uint64_t left = member.blocks[content_blocks_done_].size; left > 0;) {
      const size_t run = static_cast<size_t>(std::min<uint64_t>(left, MEMBER_CHUNK_BYTES));
      const ssize_t got =
          read_at(planned.old_file.get(), buffer_.get(), run, static_cast<off_t>(at));
      if (got < 0) {
        return fail("can't read " + shown_ + "/" + planned.settled + ": " + errno_text());
      }
      if (got == 0) return fail(mismatch(member));  // the old file shrank meanwhile
      if (!write_out({buffer_.get(), static_cast<size_t>(got)})) return refused();
      at += static_cast<uint64_t>(got);
      left -= static_cast<uint64_t>(got);
    }
  }
  return {};
}

// Ends the current member: its last copied blocks written, its size and hash checked.
StepOutcome<void> UpdateFiles::complete_member() {
  const size_t position = *member_;
  const IndexedMember& member = index_.members[position];
  const PlannedMember& planned = plan_.members[position];
  member_.reset();
  span_ = nullptr;
  if (planned.action == MemberAction::Rebuild) {
    member_ = position;
    auto copied = copy_content_blocks_before(member.blocks.size());
    member_.reset();
    if (!copied) return copied;
  } else if (member.method != zip_method::STORED && !stream_ended_) {
    return fail(mismatch(member));
  }
  if (written_ != member.size || hasher_.finish() != member.hash) return fail(mismatch(member));
  files_[position] = std::move(file_);
  return {};
}

StepOutcome<void> UpdateFiles::finish() {
  if (span_ != nullptr && span_taken_ != span_->size) return fail("bytes were left out");
  if (member_) {
    if (auto completed = complete_member(); !completed) return completed;
  }
  // Members none of whose bytes were fetched: empty ones, and those rebuilt from copies alone.
  for (size_t member = 0; member < plan_.members.size(); ++member) {
    const MemberAction action = plan_.members[member].action;
    if (files_[member] || (action != MemberAction::Fetch && action != MemberAction::Rebuild)) {
      continue;
    }
    if (auto opened = open_member(member); !opened) return opened;
    stream_ended_ = false;  // a deflated member's stream has bytes, however short
    if (auto completed = complete_member(); !completed) return completed;
  }
  return {};
}

StepOutcome<void> UpdateFiles::name_members() {
  std::set<std::string> swept;
  // The folder the last member went into stays open: the members after it mostly share it.
  std::optional<std::string> open_path;
  UniqueFd parent;
  for (size_t member = 0; member < plan_.members.size(); ++member) {
    const PlannedMember& planned = plan_.members[member];
    if (planned.relative.empty()) continue;
    const std::string target = shown_ + "/" + planned.relative;
    if (planned.action == MemberAction::MakeFolder) {
      auto made = make_folders_beneath(folder_, planned.relative, target);
      if (!made) return std::unexpected(made.error());
      continue;
    }
    const std::string parent_path = parent_of(planned.relative);
    if (open_path != parent_path) {
      auto made = make_folders_beneath(folder_, parent_path,
                                       parent_path.empty() ? shown_ : shown_ + "/" + parent_path);
      if (!made) return std::unexpected(made.error());
      parent = std::move(*made);
      open_path = parent_path;
      if (swept.insert(parent_path).second) remove_stale_temporaries(parent.get());
    }
    const std::string base = base_of(planned.relative);
    if (files_[member]) {
      if (auto named = publish_file(files_[member].get(), parent.get(), base, target); !named) {
        return named;
      }
      files_[member] = UniqueFd();
      continue;
    }
    if (planned.settled == planned.relative) continue;  // kept where it stands
    // The updater kept: back where the extraction would have put it, for the arrangement.
    const std::string settled_parent = parent_of(planned.settled);
    const UniqueFd from(settled_parent.empty()
                            ? fcntl(folder_, F_DUPFD_CLOEXEC, 0)
                            : open_beneath(folder_, settled_parent, O_PATH | O_DIRECTORY));
    const std::string settled_base = base_of(planned.settled);
    if (!from || renameat(from.get(), settled_base.c_str(), parent.get(), base.c_str()) != 0) {
      return fail("can't write " + target + ": " + errno_text());
    }
  }
  return {};
}
