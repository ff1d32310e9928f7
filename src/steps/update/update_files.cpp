#include "steps/update/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Name bytes from here on are not ASCII.
constexpr unsigned char FIRST_NON_ASCII = 0x80;
// The general-purpose flag that marks a name as UTF-8.
constexpr uint16_t UTF8_NAME_FLAG = 1 << 11;

std::string mismatch(const IndexedMember& member) {
  return "the member " + member.name + " of the package does not match its index";
}

// Whether `name`, stored in a local header with `flags`, is read by libzip as it is stored: marked
// UTF-8, or ASCII. Other names libzip may take as CP437, which the index gives as UTF-8.
bool read_as_stored(std::string_view name, uint16_t flags) {
  return (flags & UTF8_NAME_FLAG) != 0 || std::all_of(name.begin(), name.end(), [](char c) {
           return static_cast<unsigned char>(c) < FIRST_NON_ASCII;
         });
}

// What in the local header `header` (fixed part, name and extra field) disagrees with `member`:
// its size, name, method, and its sizes where it holds them; empty when nothing does.
std::string local_header_mismatch(std::string_view header, const IndexedMember& member) {
  const auto local = read_local_header(read_from(header), 0);
  if (!local) return "it is no local header";
  if (local->data_offset != header.size()) return "it ends where its data does not start";
  if (read_as_stored(local->name, local->flags) && local->name != member.name) {
    return "it names another member";
  }
  if (local->method != member.method) return "its method is " + std::to_string(local->method);
  if ((local->flags & zip_flag::DATA_DESCRIPTOR) != 0) return "";  // its sizes follow its data
  if (local->compressed_size != member.compressed_size) {
    return "its compressed size is " + std::to_string(local->compressed_size);
  }
  if (local->size != member.size) return "its size is " + std::to_string(local->size);
  return "";
}

// Removes the symbolic link `name` in `folder`, where one stands; false with errno set when it
// can't be removed.
bool remove_link(int folder, const std::string& name) {
  struct stat status {};
  if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return !S_ISLNK(status.st_mode) || unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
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
    if (planned.action == MemberAction::Fetch || planned.action == MemberAction::Rebuild) {
      spans_.push_back(
          {indexed.header_offset, indexed.data_offset - indexed.header_offset, member, 0, true});
    }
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
  for (const Span& span : spans_) {
    // A member's local header and its data are one run: take() parts them again.
    if (!runs.empty() && runs.back().offset + runs.back().size == span.offset) {
      runs.back().size += span.size;
    } else {
      runs.push_back({span.offset, span.size});
    }
  }
  return runs;
}

std::string UpdateFiles::write_failure(size_t member) {
  out_of_room_ = out_of_room_ || errno == ENOSPC || errno == EDQUOT;
  return "can't write " + shown_ + "/" + plan_.members[member].relative + ": " + errno_text();
}

bool UpdateFiles::refuse(std::string why) {
  failure_ = std::move(why);
  return false;
}

std::unexpected<ErrorRecord> UpdateFiles::refused() { return fail(std::exchange(failure_, {})); }

StepOutcome<void> UpdateFiles::take(uint64_t offset, std::span<const char> bytes) {
  // A run may hold a member's local header and its data, or more members': each span takes its
  // part.
  while (!bytes.empty()) {
    if (auto entered = enter_span(offset); !entered) return entered;
    const auto part =
        static_cast<size_t>(std::min<uint64_t>(bytes.size(), span_->size - span_taken_));
    if (auto taken = take_in_span(bytes.first(part)); !taken) return taken;
    offset += part;
    bytes = bytes.subspan(part);
  }
  return {};
}

// Makes the span whose bytes start at `offset` the current one, starting it where the current
// one is done.
StepOutcome<void> UpdateFiles::enter_span(uint64_t offset) {
  if (span_ == nullptr || span_taken_ == span_->size) {
    const auto next =
        std::lower_bound(spans_.begin(), spans_.end(), offset,
                         [](const Span& span, uint64_t at) { return span.offset < at; });
    if (next == spans_.end() || next->offset != offset) return fail(OUT_OF_ORDER);
    return start_span(*next);
  }
  if (offset != span_->offset + span_taken_) return fail(OUT_OF_ORDER);
  return {};
}

// Takes the next `bytes` of the current span, which they do not reach past.
StepOutcome<void> UpdateFiles::take_in_span(std::span<const char> bytes) {
  if (span_->header) return take_header(bytes);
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

// Takes bytes of the current member's local header; once it is whole, checks it against the
// index before any of the member's data is taken.
StepOutcome<void> UpdateFiles::take_header(std::span<const char> bytes) {
  span_taken_ += bytes.size();
  header_.append(bytes.data(), bytes.size());
  if (span_taken_ < span_->size) return {};
  const IndexedMember& member = index_.members[span_->member];
  if (const std::string why = local_header_mismatch(header_, member); !why.empty()) {
    return fail("the local header of the member " + member.name +
                " does not match its index: " + why);
  }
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
  } else if (span_ != nullptr && span_->member == span.member && !span_->header) {
    return fail(OUT_OF_ORDER);  // a whole member has one run of data
  }
  if (auto started = inflater_.start(); !started) return started;
  span_ = &span;
  header_.clear();
  span_taken_ = 0;
  span_inflated_ = 0;
  stream_ended_ = false;
  return {};
}

StepOutcome<void> UpdateFiles::open_member(size_t member) {
  member_ = member;
  file_ = UniqueFd(open_nameless_file(folder_));
  if (!file_) {
    return fail(write_failure(member));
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
    return refuse(write_failure(*member_));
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

StepOutcome<void> UpdateFiles::name_members(std::string_view system) {
  std::set<std::string> swept;
  // The folder the last member went into stays open: the members after it mostly share it.
  std::optional<std::string> open_path;
  UniqueFd parent;
  for (size_t member = 0; member < plan_.members.size(); ++member) {
    const PlannedMember& planned = plan_.members[member];
    if (planned.relative.empty()) continue;
    if (planned.action == MemberAction::MakeFolder) {
      auto made = make_folders_beneath(folder_, planned.relative, shown_ + "/" + planned.relative);
      if (!made) return std::unexpected(made.error());
      continue;
    }
    // The updater goes straight where the arrangement puts it: a plugins/updater beside it, left
    // by a run that stopped before its arrangement, would hold another release.
    if (planned.settled != planned.relative) {
      if (auto removed = remove_unsettled(planned.relative); !removed) return removed;
    }
    const bool link = planned.action == MemberAction::MakeLink;
    if (!files_[member] && !link) continue;  // kept where it stands
    const std::string parent_path = parent_of(planned.settled);
    if (open_path != parent_path) {
      auto made = make_folders_beneath(folder_, parent_path,
                                       parent_path.empty() ? shown_ : shown_ + "/" + parent_path);
      if (!made) return std::unexpected(made.error());
      parent = std::move(*made);
      open_path = parent_path;
      if (swept.insert(parent_path).second) remove_stale_temporaries(parent.get());
    }
    const std::string base = base_of(planned.settled);
    const std::string target = shown_ + "/" + planned.settled;
    if (link) {
      if (auto made = place_link(parent.get(), base, *index_.members[member].link, target); !made) {
        return made;
      }
      continue;
    }
    // publish_file never replaces a link: the release's own link, as the plan found it, goes
    // first. Whatever link stands there now goes alike, its target untouched.
    if (planned.over_link && !remove_link(parent.get(), base)) {
      return fail("can't write " + target + ": " + errno_text());
    }
    if (auto named = publish_file(files_[member].get(), parent.get(), base, target,
                                  arranged_mode(planned.settled, system));
        !named) {
      return named;
    }
    files_[member] = UniqueFd();
  }
  return {};
}

// Removes the file `relative` that an arrangement never came to move; one that is not there
// passes.
StepOutcome<void> UpdateFiles::remove_unsettled(const std::string& relative) {
  const std::string parent_path = parent_of(relative);
  const UniqueFd parent(open_beneath(folder_, parent_path, O_PATH | O_DIRECTORY));
  const std::string base = base_of(relative);
  if ((!parent && errno == ENOENT) ||
      (parent && (unlinkat(parent.get(), base.c_str(), 0) == 0 || errno == ENOENT))) {
    return {};
  }
  return fail("can't remove " + shown_ + "/" + relative + ": " + errno_text());
}
