#include "line_networks/keys.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace norv::line_networks {

namespace {

inline uint64_t mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

inline uint64_t load_word(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Texts of 8 bytes or more: whole words, the last one overlapping the one
// before when the length is not a multiple of 8 (the length is mixed in).
inline uint64_t hash_bytes(const char* p, size_t n) {
  uint64_t h = mix(0x243f6a8885a308d3ULL ^ (n * 0x9e3779b97f4a7c15ULL));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = mix(h ^ load_word(p + i));
  if (i < n) h = mix(h ^ load_word(p + n - 8));
  return h;
}

inline bool same_bytes(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (load_word(a + i) != load_word(b + i)) return false;
  return i == n || load_word(a + n - 8) == load_word(b + n - 8);
}

// An open-addressing table of (hash, code) slots over a power of two, at
// most half full; `same(line, code)` tells whether a line holds a code's value.
struct Table {
  struct Slot {
    uint64_t hash;
    int64_t code;  // −1: empty
  };
  std::vector<Slot> slots = std::vector<Slot>(256, Slot{0, -1});
  std::vector<uint64_t> hashes;  // per code
  uint64_t mask = 255;

  template <typename Same>
  int64_t find_or_add(uint64_t h, Same&& same, bool& added) {
    uint64_t s = h & mask;
    for (; slots[s].code >= 0; s = (s + 1) & mask)
      if (slots[s].hash == h && same(slots[s].code)) {
        added = false;
        return slots[s].code;
      }
    added = true;
    const int64_t code = static_cast<int64_t>(hashes.size());
    hashes.push_back(h);
    if (2 * hashes.size() > slots.size()) {
      slots.assign(2 * slots.size(), Slot{0, -1});
      mask = slots.size() - 1;
      for (int64_t k = 0; k <= code; ++k) {
        uint64_t t = hashes[k] & mask;
        while (slots[t].code >= 0) t = (t + 1) & mask;
        slots[t] = {hashes[k], k};
      }
    } else {
      slots[s] = {h, code};
    }
    return code;
  }
};

// Codes of one column in order of first appearance (a missing value gets a
// code of its own, found in first_missing), and the first line of each code.
struct Factorised {
  std::vector<int64_t> codes;
  std::vector<int64_t> first_line;
  int64_t first_missing = -1;
};

// Codes of 64-bit words (integers, or short texts packed into one word):
// hashed with the word kept in its slot, so a look-up reads no other memory.
template <typename Word>
void factorise_words(Word&& word, int64_t n, Factorised& out) {
  struct Slot {
    uint64_t word;
    int64_t code;  // −1: empty
  };
  std::vector<Slot> slots(256, Slot{0, -1});
  uint64_t mask = slots.size() - 1;
  std::vector<uint64_t> words;
  uint64_t previous = 0;
  for (int64_t l = 0; l < n; ++l) {
    const uint64_t w = word(l);
    if (l > 0 && w == previous) {
      out.codes[l] = out.codes[l - 1];
      continue;
    }
    previous = w;
    uint64_t s = mix(w) & mask;
    while (slots[s].code >= 0 && slots[s].word != w) s = (s + 1) & mask;
    if (slots[s].code >= 0) {
      out.codes[l] = slots[s].code;
      continue;
    }
    const int64_t code = static_cast<int64_t>(words.size());
    words.push_back(w);
    out.first_line.push_back(l);
    out.codes[l] = code;
    if (2 * words.size() > slots.size()) {
      slots.assign(2 * slots.size(), Slot{0, -1});
      mask = slots.size() - 1;
      for (int64_t k = 0; k <= code; ++k) {
        uint64_t t = mix(words[k]) & mask;
        while (slots[t].code >= 0) t = (t + 1) & mask;
        slots[t] = {words[k], k};
      }
    } else {
      slots[s] = {w, code};
    }
  }
}

template <typename T>
void factorise_integers(const T* values, int64_t stride, bool negative_missing, int64_t n,
                        Factorised& out) {
  out.codes.resize(static_cast<size_t>(n));
  if (n == 0) return;
  const auto at = [&](int64_t l) { return values[l * stride]; };
  T low = at(0), high = at(0);
  for (int64_t l = 1; l < n; ++l) {
    low = std::min(low, at(l));
    high = std::max(high, at(l));
  }
  if constexpr (std::is_signed_v<T>)
    if (negative_missing && low < 0)
      for (int64_t l = 0; l < n; ++l)
        if (at(l) < 0) {
          out.first_missing = l;
          break;
        }
  const uint64_t range = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  if (range < 4 * static_cast<uint64_t>(n) + 1024) {
    // A compact range (turns, sessions, codes of categories): a value's code
    // is looked up by value.
    std::vector<int64_t> code_of(range + 1, -1);
    for (int64_t l = 0; l < n; ++l) {
      int64_t& code = code_of[static_cast<uint64_t>(at(l)) - static_cast<uint64_t>(low)];
      if (code < 0) {
        code = static_cast<int64_t>(out.first_line.size());
        out.first_line.push_back(l);
      }
      out.codes[l] = code;
    }
    return;
  }
  factorise_words([&](int64_t l) { return static_cast<uint64_t>(at(l)); }, n, out);
}

template <typename Offset>
void factorise_text(const char* bytes, int64_t n_bytes, const Offset* offsets,
                    const uint8_t* valid, int64_t valid_offset, int64_t n, Factorised& out) {
  out.codes.resize(static_cast<size_t>(n));
  const auto missing = [&](int64_t l) {
    if (valid == nullptr) return false;
    const int64_t bit = valid_offset + l;
    return !((valid[bit >> 3] >> (bit & 7)) & 1);
  };
  // Texts of at most 7 bytes (most keys: names, ids) are packed into one
  // word with their length in the top byte, and hashed as words.
  bool short_texts = valid == nullptr && n > 0;
  for (int64_t l = 0; short_texts && l < n; ++l) short_texts = offsets[l + 1] - offsets[l] <= 7;
  if (short_texts) {
    factorise_words(
        [&](int64_t l) {
          const int64_t begin = offsets[l], length = offsets[l + 1] - begin;
          uint64_t w = 0;
          if (begin + 8 <= n_bytes) {
            std::memcpy(&w, bytes + begin, 8);
            w &= (uint64_t(1) << (8 * length)) - 1;  // length ≤ 7
          } else {
            std::memcpy(&w, bytes + begin, static_cast<size_t>(length));
          }
          return w | (static_cast<uint64_t>(length) << 56);
        },
        n, out);
    return;
  }
  // Otherwise each text is hashed as words: one of up to 7 bytes packed as
  // above, a longer one by hash_bytes.
  const auto word_of = [&](int64_t begin, int64_t length) {
    uint64_t w = 0;
    if (begin + 8 <= n_bytes) {
      std::memcpy(&w, bytes + begin, 8);
      w &= (uint64_t(1) << (8 * length)) - 1;
    } else {
      std::memcpy(&w, bytes + begin, static_cast<size_t>(length));
    }
    return w | (static_cast<uint64_t>(length) << 56);
  };
  const auto hash_of = [&](int64_t l) {
    const int64_t begin = offsets[l], length = offsets[l + 1] - begin;
    return length < 8 ? mix(word_of(begin, length))
                      : hash_bytes(bytes + begin, static_cast<size_t>(length));
  };
  const auto same = [&](int64_t a, int64_t b) {
    const int64_t length = offsets[a + 1] - offsets[a];
    return length == offsets[b + 1] - offsets[b] &&
           (length < 8 ? word_of(offsets[a], length) == word_of(offsets[b], length)
                       : same_bytes(bytes + offsets[a], bytes + offsets[b],
                                    static_cast<size_t>(length)));
  };
  // Each distinct text is copied into a small arena, so that a look-up
  // compares with bytes in the cache rather than with its first line's.
  std::string arena;
  std::vector<int64_t> arena_begin;
  const auto holds = [&](int64_t c, int64_t l) {
    const int64_t begin = offsets[l], length = offsets[l + 1] - begin;
    if (arena_begin[c + 1] - arena_begin[c] != length) return false;
    const char* kept = arena.data() + arena_begin[c];
    return length < 8 ? std::memcmp(kept, bytes + begin, static_cast<size_t>(length)) == 0
                      : same_bytes(kept, bytes + begin, static_cast<size_t>(length));
  };
  arena_begin.push_back(0);
  Table table;
  int64_t missing_code = -1;
  bool previous_missing = true;
  for (int64_t l = 0; l < n; ++l) {
    if (missing(l)) {
      if (out.first_missing < 0) out.first_missing = l;
      if (missing_code < 0) {
        missing_code = static_cast<int64_t>(out.first_line.size());
        out.first_line.push_back(l);
        table.hashes.push_back(0);  // keeps codes and hashes aligned
        arena_begin.push_back(static_cast<int64_t>(arena.size()));
      }
      out.codes[l] = missing_code;
      previous_missing = true;
      continue;
    }
    if (!previous_missing && same(l, l - 1)) {
      out.codes[l] = out.codes[l - 1];
      continue;
    }
    previous_missing = false;
    bool added;
    const int64_t code = table.find_or_add(
        hash_of(l), [&](int64_t c) { return c != missing_code && holds(c, l); }, added);
    if (added) {
      out.first_line.push_back(l);
      arena.append(bytes + offsets[l], static_cast<size_t>(offsets[l + 1] - offsets[l]));
      arena_begin.push_back(static_cast<int64_t>(arena.size()));
    }
    out.codes[l] = code;
  }
}

void factorise(const KeyColumn& column, int64_t n, Factorised& out) {
  switch (column.kind) {
#define NORV_KEY(kind, type)                                                                  \
  case KeyKind::kind:                                                                         \
    factorise_integers(static_cast<const type*>(column.values), column.stride,                \
                       column.negative_missing, n, out);                                      \
    return;
    NORV_KEY(int64, int64_t)
    NORV_KEY(int32, int32_t)
    NORV_KEY(int16, int16_t)
    NORV_KEY(int8, int8_t)
    NORV_KEY(uint64, uint64_t)
    NORV_KEY(uint32, uint32_t)
    NORV_KEY(uint16, uint16_t)
    NORV_KEY(uint8, uint8_t)
#undef NORV_KEY
    case KeyKind::text32:
      factorise_text(static_cast<const char*>(column.values), column.n_bytes,
                     static_cast<const int32_t*>(column.offsets), column.valid,
                     column.valid_offset, n, out);
      return;
    case KeyKind::text64:
      factorise_text(static_cast<const char*>(column.values), column.n_bytes,
                     static_cast<const int64_t*>(column.offsets), column.valid,
                     column.valid_offset, n, out);
      return;
  }
  throw std::invalid_argument("unknown kind of key column");
}

}  // namespace

LineKeys line_keys(const std::vector<KeyColumn>& columns, int64_t n_lines) {
  if (columns.empty()) throw std::invalid_argument("line_keys needs at least one key column");
  if (n_lines < 0) throw std::invalid_argument("n_lines must be at least 0");
  LineKeys result;
  Factorised first;
  factorise(columns[0], n_lines, first);
  result.first_missing.push_back(first.first_missing);
  result.ids = std::move(first.codes);
  result.first_line = std::move(first.first_line);
  // Each further column's codes are combined with the keys so far: the pair
  // (key, code) becomes a key of its own, in order of first appearance.
  for (size_t k = 1; k < columns.size(); ++k) {
    Factorised more;
    factorise(columns[k], n_lines, more);
    result.first_missing.push_back(more.first_missing);
    const uint64_t size = more.first_line.size();
    const uint64_t keys = result.first_line.size();
    std::vector<int64_t> first_line;
    if (keys <= (4 * static_cast<uint64_t>(n_lines) + 1024) / std::max<uint64_t>(size, 1)) {
      std::vector<int64_t> key_of(keys * size, -1);
      for (int64_t l = 0; l < n_lines; ++l) {
        int64_t& key = key_of[static_cast<uint64_t>(result.ids[l]) * size + more.codes[l]];
        if (key < 0) {
          key = static_cast<int64_t>(first_line.size());
          first_line.push_back(l);
        }
        result.ids[l] = key;
      }
    } else {
      Table table;
      std::vector<uint64_t> pair_of;
      for (int64_t l = 0; l < n_lines; ++l) {
        const uint64_t pair = static_cast<uint64_t>(result.ids[l]) * size + more.codes[l];
        bool added;
        const int64_t key = table.find_or_add(
            mix(pair), [&](int64_t c) { return pair_of[c] == pair; }, added);
        if (added) {
          pair_of.push_back(pair);
          first_line.push_back(l);
        }
        result.ids[l] = key;
      }
    }
    result.first_line = std::move(first_line);
  }
  return result;
}

}  // namespace norv::line_networks
