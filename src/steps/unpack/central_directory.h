// The central directory of a package that has arrived, read once the last byte is there through
// the shared record reader and checked entry by entry against libzip's reading of it.
#pragma once

#include <zip.h>

#include <optional>
#include <vector>

#include "steps/unpack/arriving_bytes.h"
#include "steps/unpack/zip_records.h"

/// The central directory of the whole package in `bytes` (every byte published and finished),
/// in archive order, each entry checked against what libzip read from `archive` for it. Entries
/// that cannot be read, or where libzip saw something else, are empty; so is every entry when the
/// end records cannot be read (read_end_records), or place the directory anywhere but in exactly
/// the room before them.
std::vector<std::optional<CentralEntry>> central_entries(ArrivingBytes& bytes, zip_t* archive);
