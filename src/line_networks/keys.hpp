// Each line's key (the tuple of its values in one or more key columns) as an
// id, 0 … n_keys − 1 in the order in which the keys first appear, found by
// hashing the values where they lie: integers in their own element type and
// text in the buffers of Arrow string arrays, so that no value becomes an
// object. Ordering the few distinct keys is left to the caller.
#pragma once

#include <cstdint>
#include <vector>

namespace norv::line_networks {

enum class KeyKind : int32_t {
  int64, int32, int16, int8, uint64, uint32, uint16, uint8,
  text32,  // Arrow string: int32 offsets
  text64,  // Arrow large string: int64 offsets
};

// One key column of n_lines values.
struct KeyColumn {
  KeyKind kind = KeyKind::int64;
  // Integers: the values, `stride` values apart. Text: the bytes.
  const void* values = nullptr;
  int64_t stride = 1;
  // Text: n_lines + 1 offsets into the n_bytes bytes (line l is bytes
  // offsets[l] … offsets[l + 1]), and the Arrow validity bits, bit
  // `valid_offset` + l for line l (nullptr: every line has a value).
  const void* offsets = nullptr;
  int64_t n_bytes = 0;
  const uint8_t* valid = nullptr;
  int64_t valid_offset = 0;
  // Integers: a value below 0 is a missing one (the codes of categories or
  // of a factorisation).
  bool negative_missing = false;
};

struct LineKeys {
  std::vector<int64_t> ids;            // per line
  std::vector<int64_t> first_line;     // per key: the first line holding it
  std::vector<int64_t> first_missing;  // per column: the first line without a value, −1: none
};

// Two lines have the same key when each column holds equal values on both
// (text: the same bytes; a missing value equals only a missing one).
LineKeys line_keys(const std::vector<KeyColumn>& columns, int64_t n_lines);

}  // namespace norv::line_networks
