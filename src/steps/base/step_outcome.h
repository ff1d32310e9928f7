// What the download step and the post-install arrangement yield.
#pragma once

#include <expected>
#include <string>

/// A failure of a step: a description, or the HTTP status code of a refused package request.
struct ErrorRecord {
  std::string error;
};

/// A step's success value, or the error record of its failure.
template <typename T>
using StepOutcome = std::expected<T, ErrorRecord>;

/// Makes the failed outcome that carries `text`.
inline std::unexpected<ErrorRecord> fail(std::string text) {
  return std::unexpected(ErrorRecord{std::move(text)});
}
