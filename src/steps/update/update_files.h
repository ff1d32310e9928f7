// Writing an update's members: each fetched or rebuilt member inflated into a nameless file and
// checked against the index's hash, and only once every one has passed, all given their names in
// archive order, as the extraction gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/base/files.h"
#include "steps/base/step_outcome.h"
#include "steps/net/ranges.h"
#include "steps/unpack/inflate.h"
#include "steps/update/release_index.h"
#include "steps/update/update_plan.h"

/// The files of an update's members as their bytes arrive. Members' bytes must come in the
/// package's order, as fetch_ranges brings the runs of `ranges()`.
class UpdateFiles {
 public:
  /// Writes the members that `plan` fetches or rebuilds, of the package that `index` describes,
  /// into nameless files on the file system of the folder open as `folder`, named `shown`.
  /// `index` and `plan` must outlive the object.
  UpdateFiles(const ReleaseIndex& index, const UpdatePlan& plan, int folder, std::string shown);
  UpdateFiles(const UpdateFiles&) = delete;
  UpdateFiles& operator=(const UpdateFiles&) = delete;

  /// The package's runs that the plan fetches, in order: the local header of each member fetched
  /// or rebuilt, whole members' data and changed content blocks.
  std::vector<ByteRange> ranges() const;
  /// Takes the bytes at `offset` of one run of ranges(). Fails when they come out of order
  /// ("bytes came out of order"), can't be written ("can't write <file>: <reason>"), belong to a
  /// member whose local header disagrees with the index ("the local header of the member <name>
  /// does not match its index: <what>"), or do not inflate to what the index says ("the member
  /// <name> of the package does not match its index").
  StepOutcome<void> take(uint64_t offset, std::span<const char> bytes);
  /// After the last byte: the copied content blocks and the members without fetched bytes written,
  /// and every member checked against its size and hash. Fails with the first that can't be written
  /// or does not match: "the member <name> of the package does not match its index".
  StepOutcome<void> finish();
  /// Whether a member's file could not be written for want of room or quota: the whole package,
  /// which writes every member, would fail alike.
  bool out_of_room() const { return out_of_room_; }
  /// After finish: every member a full installation would write, in archive order, made or given
  /// its file where it ends once arranged for `system`, with the bits the arrangement gives it
  /// (a link member made as a link, replacing what stands there; a file replacing the release's
  /// link the plan found; the updater at the top, not in plugins/, where one left there is
  /// removed), the temporaries a killed run left in their folders removed. Fails as the
  /// extraction does, with the first member that can't be named: the members before it stay.
  StepOutcome<void> name_members(std::string_view system);

 private:
  // A run of the package that one member's bytes, or one of its blocks', come in.
  struct Span {
    uint64_t offset = 0;
    uint64_t size = 0;
    size_t member = 0;
    size_t block = 0;     // for a rebuilt member; whole members have one span of data
    bool header = false;  // the member's local header, checked against the index
  };

  StepOutcome<void> start_span(const Span& span);
  StepOutcome<void> enter_span(uint64_t offset);
  StepOutcome<void> take_in_span(std::span<const char> bytes);
  StepOutcome<void> take_header(std::span<const char> bytes);
  StepOutcome<void> open_member(size_t member);
  bool write_inflated(std::span<const char> compressed, uint64_t most);
  bool write_out(std::span<const char> bytes);
  StepOutcome<void> copy_content_blocks_before(size_t block);
  StepOutcome<void> complete_member();
  StepOutcome<void> remove_unsettled(const std::string& relative);
  // Inflating and writing out say why they refused through `failure_`: refuse() keeps the
  // reason, and refused() hands it on as the failed outcome.
  bool refuse(std::string why);
  // "can't write <member's file>: <errno's reason>", noting a want of room.
  std::string write_failure(size_t member);
  std::unexpected<ErrorRecord> refused();

  const ReleaseIndex& index_;
  const UpdatePlan& plan_;
  const int folder_;
  const std::string shown_;
  std::vector<Span> spans_;
  std::vector<UniqueFd> files_;  // by member, once written whole
  std::unique_ptr<char[]> buffer_;
  RawInflater inflater_;
  // The member being written: its file, bytes so far and their hash, and for a rebuilt member
  // the blocks written and the current fetched block's inflated bytes.
  std::optional<size_t> member_;
  UniqueFd file_;
  uint64_t written_ = 0;
  ContentHasher hasher_;
  size_t content_blocks_done_ = 0;
  const Span* span_ = nullptr;  // the run whose bytes come now
  uint64_t span_taken_ = 0;
  uint64_t span_inflated_ = 0;
  bool stream_ended_ = false;
  std::string header_;   // the bytes of the local header being fetched
  std::string failure_;  // why write_inflated or write_out last refused
  bool out_of_room_ = false;
};
