// Units' networks from coded lines: the bindings of src/line_networks/.
// norv._networks checks every argument first; the arrays handed in here are
// the caller's columns (read only) or arrays norv._networks made for the call.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "line_networks/keys.hpp"
#include "line_networks/line_networks.hpp"
#include "package_bindings/arrays.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ln = norv::line_networks;

namespace {

using norv::package_bindings::adopt;
using norv::package_bindings::In;
using Column = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;

// Translates a column's DLPack dtype into the ValueKind that travels with its bare data pointer,
// so the core knows how to read the values. The class and the width decide together: a signed
// integer of 16 bits gives int16. A width without a case, such as a 16-bit float, matches nothing
// and drops through to the throw at the end.
ln::ValueKind kind_of(const Column& column) {
  const nb::dlpack::dtype type = column.dtype();
  using Code = nb::dlpack::dtype_code;
  // DLPack stores the type code as a plain integer, so it is cast to the enum before the
  // comparisons.
  const auto code = static_cast<Code>(type.code);
  // More than one lane means that an element is a small vector; such a column is refused rather
  // than read as scalars.
  if (type.lanes == 1) {
    if (code == Code::Float && type.bits == 64) return ln::ValueKind::float64;
    if (code == Code::Float && type.bits == 32) return ln::ValueKind::float32;
    if (code == Code::Bool && type.bits == 8) return ln::ValueKind::boolean;
    if (code == Code::Int) switch (type.bits) {
        case 64: return ln::ValueKind::int64;
        case 32: return ln::ValueKind::int32;
        case 16: return ln::ValueKind::int16;
        case 8: return ln::ValueKind::int8;
      }
    if (code == Code::UInt) switch (type.bits) {
        case 64: return ln::ValueKind::uint64;
        case 32: return ln::ValueKind::uint32;
        case 16: return ln::ValueKind::uint16;
        case 8: return ln::ValueKind::uint8;
      }
  }
  throw std::invalid_argument("code columns must hold booleans, integers or floats");
}

// (masks: lines × words, problems: codes × [first NaN, first negative]).
nb::tuple presence_masks(const std::vector<Column>& columns, int64_t n_lines) {
  std::vector<ln::CodeColumn> codes;
  for (const Column& column : columns) {
    // The core receives a pointer, a kind and a stride per column but no length, so a shorter
    // column would be read past its end if it got through here.
    if (static_cast<int64_t>(column.shape(0)) != n_lines)
      throw std::invalid_argument("every code column must have one value per line");
    // The stride counts elements, not bytes: one column taken out of a row-major table of 5
    // columns has stride 5.
    codes.push_back({column.data(), kind_of(column), static_cast<int64_t>(column.stride(0))});
  }
  // Words of 64 bits per line, rounded up: 64 codes fit in 1 word, 65 take 2.
  const size_t words = static_cast<size_t>(ln::mask_words(static_cast<int64_t>(codes.size())));
  const size_t lines = static_cast<size_t>(n_lines);
  // Not zeroed, unlike the count buffers further down: what Python sees in the masks is just what
  // the core writes into them.
  std::unique_ptr<uint64_t[]> masks(new uint64_t[lines * words]);
  std::vector<ln::ColumnProblems> found(codes.size());
  {
    // Only plain pointers and C++ vectors are used while the lock is released. The columns
    // argument keeps the arrays alive until the call returns.
    nb::gil_scoped_release unlocked;
    ln::presence_masks(codes, n_lines, masks.get(), found.data());
  }
  // The extra element keeps the allocation non-empty when there are no columns; the shape given to
  // adopt leaves it out.
  std::unique_ptr<int64_t[]> problems(new int64_t[2 * codes.size() + 1]);
  // Flattens the structs row by row for a codes × 2 array: column 3 lands in elements 6 and 7, its
  // first NaN before its first negative.
  for (size_t k = 0; k < codes.size(); ++k) {
    problems[2 * k] = found[k].first_nan;
    problems[2 * k + 1] = found[k].first_negative;
  }
  return nb::make_tuple(adopt(std::move(masks), lines, words),
                        adopt(std::move(problems), codes.size(), 2));
}

// Sorts the lines into reading order in the core and copies the positions into an array for
// Python. Key is int64_t or double, so integer keys are compared as integers and don't lose
// precision above 2^53 by passing through a double.
template <typename Key>
nb::tuple order_of(const In<int64_t, 1>& conversations, int64_t n_conversations,
                   const In<Key, 1>& keys) {
  const int64_t n = static_cast<int64_t>(conversations.shape(0));
  // One n stands for both arrays in the core call, so their lengths have to agree before the
  // pointers are passed on.
  if (static_cast<int64_t>(keys.shape(0)) != n)
    throw std::invalid_argument("keys must have one value per line");
  // Declared outside the block so that it outlives it: the Python objects below may only be built
  // once the lock is held again.
  ln::ReadingOrder found;
  {
    nb::gil_scoped_release unlocked;
    found = ln::reading_order(conversations.data(), n_conversations, keys.data(), n);
  }
  // On a tie the order is empty, and the extra element still gives a buffer of one. The array
  // returned then has length 0 and the two tied lines follow it in the tuple.
  std::unique_ptr<int64_t[]> order(new int64_t[found.order.size() + 1]);
  std::copy(found.order.begin(), found.order.end(), order.get());
  return nb::make_tuple(adopt(std::move(order), found.order.size()), found.tie_first,
                        found.tie_second);
}

// Finds where each line's time window begins. The span has the type of the times, so integer times
// are handled without rounding. With times 60, 75, 100 and a span of 30, the line at 100 starts
// its window at position 1, because 75 is more recent than 70 and 60 is not.
template <typename Time>
nb::tuple windows_of(const In<int64_t, 1>& conversations, nb::object order,
                     const In<Time, 1>& times, Time span) {
  const int64_t n = static_cast<int64_t>(conversations.shape(0));
  if (static_cast<int64_t>(times.shape(0)) != n)
    throw std::invalid_argument("times must have one value per line");
  const int64_t* reading = nullptr;
  // Lives outside the if because reading points into its buffer; declared inside, it could drop
  // its reference before the core runs.
  In<int64_t, 1> order_array;
  if (!order.is_none()) {
    order_array = nb::cast<In<int64_t, 1>>(order);
    if (static_cast<int64_t>(order_array.shape(0)) != n)
      throw std::invalid_argument("order must have one entry per line");
    reading = order_array.data();
  }
  ln::TimeWindows found;
  {
    nb::gil_scoped_release unlocked;
    found = ln::time_window_starts(conversations.data(), reading, times.data(), span, n);
  }
  // Same scheme as in order_of: the length is that of the core's result, so a decreasing time
  // gives an empty array beside the line that caused it.
  std::unique_ptr<int64_t[]> starts(new int64_t[found.window_starts.size() + 1]);
  std::copy(found.window_starts.begin(), found.window_starts.end(), starts.get());
  return nb::make_tuple(adopt(std::move(starts), found.window_starts.size()),
                        found.first_decrease);
}

// Turns an optional Python argument into a pointer, null for None. The pointer borrows from
// holder, which the caller must keep alive for as long as it uses the pointer. The name serves
// only the error message.
const int64_t* optional_positions(const nb::object& value, int64_t n, const char* name,
                                  In<int64_t, 1>& holder) {
  if (value.is_none()) return nullptr;
  holder = nb::cast<In<int64_t, 1>>(value);
  if (static_cast<int64_t>(holder.shape(0)) != n)
    throw std::invalid_argument(std::string(name) + " must have one entry per line");
  return holder.data();
}

// The lines and the counting rule that unit_counts and unit_counts_in_order
// share, checked against each other.
ln::Lines checked_lines(const In<uint64_t, 2>& masks, int64_t n_codes,
                        const In<int64_t, 1>& conversations, const In<int64_t, 1>& units,
                        int64_t n_units, int32_t once) {
  // The order and window_starts members are left as Lines initialises them: unit_counts sets both
  // afterwards, unit_counts_in_order sets neither.
  ln::Lines lines;
  // The units define the number of lines; the other arrays are measured against them.
  lines.n_lines = static_cast<int64_t>(units.shape(0));
  // The width must match as well as the height: with 70 codes a line takes 2 words, and a mask
  // array of 1 word per line would put the rows in the wrong places.
  if (static_cast<int64_t>(masks.shape(0)) != lines.n_lines ||
      static_cast<int64_t>(masks.shape(1)) != ln::mask_words(n_codes))
    throw std::invalid_argument("masks must be lines × mask words of n_codes codes");
  if (static_cast<int64_t>(conversations.shape(0)) != lines.n_lines)
    throw std::invalid_argument("conversations must have one entry per line");
  // Has to come before counting_of, which casts once to an enum without looking at its value. Both
  // callers keep that order.
  if (once < 0 || once > 2) throw std::invalid_argument("once must be 0, 1 or 2");
  // A negative count would turn into a huge size_t when the callers compute the number of cells.
  if (n_units < 0) throw std::invalid_argument("n_units must be at least 0");
  lines.masks = masks.data();
  lines.n_codes = n_codes;
  lines.conversations = conversations.data();
  lines.units = units.data();
  lines.n_units = n_units;
  return lines;
}

// Packs the counting rule without checking it; once must already have passed checked_lines.
ln::Counting counting_of(int64_t window, int32_t once, bool directed) {
  ln::Counting counting;
  counting.window = window;
  counting.once = static_cast<ln::Once>(once);
  counting.directed = directed;
  return counting;
}

// Counts into a units × columns matrix that the core fills in place. The optional order and window
// starts come from the caller, typically from reading_order and time_window_starts, whereas
// unit_counts_in_order does its own sorting.
norv::package_bindings::Out2<int64_t> unit_counts(const In<uint64_t, 2>& masks, int64_t n_codes,
                                          const In<int64_t, 1>& conversations, const In<int64_t, 1>& units,
                       int64_t n_units, nb::object order, nb::object window_starts,
                       int64_t window, int32_t once, bool directed) {
  ln::Lines lines = checked_lines(masks, n_codes, conversations, units, n_units, once);
  // These own the arrays that lines.order and lines.window_starts point into, so they must stay in
  // scope until the count is done.
  In<int64_t, 1> order_holder, starts_holder;
  lines.order = optional_positions(order, lines.n_lines, "order", order_holder);
  lines.window_starts = optional_positions(window_starts, lines.n_lines, "window_starts",
                                           starts_holder);
  const ln::Counting counting = counting_of(window, once, directed);
  // The number of columns depends on directed, so the same flag must go into the buffer's size and
  // into the counting rule; otherwise the core would write by another layout.
  const size_t columns = static_cast<size_t>(ln::count_columns(n_codes, directed));
  const size_t cells = static_cast<size_t>(n_units) * columns;
  // Zeroed: the counts are sums.
  std::unique_ptr<int64_t[]> counts(new int64_t[cells + 1]());
  {
    nb::gil_scoped_release unlocked;
    ln::unit_counts(lines, counting, counts.get());
  }
  return adopt(std::move(counts), static_cast<size_t>(n_units), columns);
}

// The integer counterpart of kind_of, for key columns and text offsets. Booleans have no kind of
// their own: not being signed, an 8-bit boolean is read as uint8. Floats and unlisted widths reach
// the throw.
ln::KeyKind integer_kind(const Column& column) {
  const nb::dlpack::dtype type = column.dtype();
  using Code = nb::dlpack::dtype_code;
  const auto code = static_cast<Code>(type.code);
  if (type.lanes == 1 && (code == Code::Int || code == Code::UInt || code == Code::Bool)) {
    const bool is_signed = code == Code::Int;
    switch (type.bits) {
      case 64: return is_signed ? ln::KeyKind::int64 : ln::KeyKind::uint64;
      case 32: return is_signed ? ln::KeyKind::int32 : ln::KeyKind::uint32;
      case 16: return is_signed ? ln::KeyKind::int16 : ln::KeyKind::uint16;
      case 8: return is_signed ? ln::KeyKind::int8 : ln::KeyKind::uint8;
    }
  }
  throw std::invalid_argument("integer key columns must hold integers or booleans");
}

// columns: ("integers", values, negative_missing) or ("text", bytes, offsets,
// validity or None, validity bit offset), each of n_lines values.
// (ids, first_line, first_missing).
// Arrow's buffers may start at any byte (a slice of a larger one): a column
// whose first value is not aligned to its size is copied, contiguous, into
// aligned storage that lives through the call.
const void* aligned_values(const Column& column, int64_t n, int64_t& stride,
                           std::list<std::vector<uint64_t>>& copies) {
  // Size of one value in bytes: 32 bits give 4.
  const size_t item = column.dtype().bits / 8;
  const void* data = column.data();
  // Single bytes are aligned anywhere. On this path the stride is left alone, since the caller's
  // own memory is used.
  if (item <= 1 || reinterpret_cast<uintptr_t>(data) % item == 0) return data;
  // Words of 8 bytes give alignment enough for the widest integer kind. The added word makes up
  // for the division rounding down: 3 values of 4 bytes are 12 bytes, 12 / 8 + 1 = 2 words, 16
  // bytes.
  copies.emplace_back(static_cast<size_t>(n) * item / 8 + 1);
  char* out = reinterpret_cast<char*>(copies.back().data());
  const char* in = static_cast<const char*>(data);
  // The stride is in elements, hence the factor item to get bytes. The copy goes through memcpy
  // because loading a value through a misaligned pointer is undefined behaviour in C++.
  for (int64_t i = 0; i < n; ++i)
    std::memcpy(out + i * item, in + i * stride * static_cast<int64_t>(item), item);
  // The copy is packed, so the caller's stride is changed with it; keeping the old one would step
  // past the copy.
  stride = 1;
  return out;
}

// Describes each Python entry as a KeyColumn of borrowed pointers, checks what the core can't
// check from pointers alone, and numbers the lines' keys in one core call.
nb::tuple line_keys(const nb::list& columns, int64_t n_lines) {
  if (n_lines < 0) throw std::invalid_argument("n_lines must be at least 0");
  std::vector<ln::KeyColumn> keys;
  std::vector<Column> held;  // the arrays stay alive through the call
  std::list<std::vector<uint64_t>> copies;
  // An entry adds at most three arrays (text: bytes, offsets, validity), so the vector never
  // reallocates and the references taken from held.back() stay valid.
  held.reserve(3 * columns.size());
  for (nb::handle item : columns) {
    const nb::tuple entry = nb::cast<nb::tuple>(item);
    const std::string form = nb::cast<nb::str>(entry[0]).c_str();
    ln::KeyColumn key;
    // The size is tested with the form, so an entry of the wrong length ends in the throw below
    // instead of being indexed past its end.
    if (form == "integers" && entry.size() == 3) {
      held.push_back(nb::cast<Column>(entry[1]));
      const Column& values = held.back();
      if (static_cast<int64_t>(values.shape(0)) != n_lines)
        throw std::invalid_argument("every key column must have one value per line");
      key.kind = integer_kind(values);
      key.stride = static_cast<int64_t>(values.stride(0));
      // The stride must be set first: aligned_values reads it to find the values and sets it to 1
      // if it makes a copy.
      key.values = aligned_values(values, n_lines, key.stride, copies);
      key.negative_missing = nb::cast<bool>(entry[2]);
    } else if (form == "text" && entry.size() == 5) {
      held.push_back(nb::cast<Column>(entry[1]));
      key.values = held.back().data();
      const size_t n_bytes = held.back().shape(0);
      if (held.back().stride(0) != 1) throw std::invalid_argument("text bytes must be contiguous");
      key.n_bytes = static_cast<int64_t>(n_bytes);
      held.push_back(nb::cast<Column>(entry[2]));
      const Column& offsets = held.back();
      // Line l's text runs from offset l to offset l + 1, which takes one more offset than there
      // are lines: 0, 2, 2, 5 describes three texts, the second one empty.
      if (static_cast<int64_t>(offsets.shape(0)) != n_lines + 1 || offsets.stride(0) != 1)
        throw std::invalid_argument("text offsets must be n_lines + 1 contiguous values");
      const ln::KeyKind kind = integer_kind(offsets);
      if (kind != ln::KeyKind::int32 && kind != ln::KeyKind::int64)
        throw std::invalid_argument("text offsets must be int32 or int64");
      // The width of the offsets is kept in the key's kind, as the offsets pointer itself has no
      // type.
      key.kind = kind == ln::KeyKind::int32 ? ln::KeyKind::text32 : ln::KeyKind::text64;
      int64_t contiguous = 1;
      const void* at_offsets = aligned_values(offsets, n_lines + 1, contiguous, copies);
      key.offsets = at_offsets;
      // Checks the offsets before the core follows them. Comparing the first with 0 rules out
      // negatives but lets a slice start later. For 5 bytes, 0, 2, 2, 5 passes, while 0, 3, 2, 5
      // stops at l = 2 because 2 is below 3.
      for (int64_t l = 0; l <= n_lines; ++l) {
        const int64_t at = kind == ln::KeyKind::int32
                               ? static_cast<const int32_t*>(at_offsets)[l]
                               : static_cast<const int64_t*>(at_offsets)[l];
        const int64_t before = l == 0 ? 0
                               : kind == ln::KeyKind::int32
                                   ? static_cast<const int32_t*>(at_offsets)[l - 1]
                                   : static_cast<const int64_t*>(at_offsets)[l - 1];
        if (at < before || at > static_cast<int64_t>(n_bytes))
          throw std::invalid_argument("text offsets must rise within the bytes");
      }
      key.valid_offset = nb::cast<int64_t>(entry[4]);
      if (!entry[3].is_none()) {
        held.push_back(nb::cast<Column>(entry[3]));
        const Column& valid = held.back();
        // Validity is packed 8 lines to a byte and may start inside one: 2 bytes hold 16 bits, so
        // with a bit offset of 3 they cover at most 13 lines.
        if (key.valid_offset < 0 || valid.stride(0) != 1 ||
            static_cast<int64_t>(valid.shape(0)) * 8 < key.valid_offset + n_lines)
          throw std::invalid_argument("the validity bits must cover every line");
        key.valid = static_cast<const uint8_t*>(valid.data());
      }
    } else {
      throw std::invalid_argument("a key column is ('integers', values, negative_missing) or "
                                  "('text', bytes, offsets, validity, bit offset)");
    }
    keys.push_back(key);
  }
  ln::LineKeys found;
  {
    // The pointers in keys lead into held and copies, both of which outlive this block.
    nb::gil_scoped_release unlocked;
    found = ln::line_keys(keys, n_lines);
  }
  return nb::make_tuple(adopt(std::move(found.ids)), adopt(std::move(found.first_line)),
                        adopt(std::move(found.first_missing)));
}

// (counts, tie_first, tie_second): unit_counts of the lines read in the
// reading order of (conversations, keys); on a tie, counts of zero rows.
template <typename Key>
nb::tuple unit_counts_in_order(const In<uint64_t, 2>& masks, int64_t n_codes,
                               const In<int64_t, 1>& conversations, int64_t n_conversations,
                               const In<Key, 1>& keys, const In<int64_t, 1>& units,
                               int64_t n_units, int64_t window, int32_t once, bool directed) {
  const int64_t n_lines = static_cast<int64_t>(units.shape(0));
  // checked_lines never sees the keys, so their length is tested here. The test applies only when
  // the masks fit; if they don't, checked_lines throws next with the message about masks, so
  // mismatched keys can't slip through.
  if (static_cast<int64_t>(masks.shape(0)) == n_lines &&
      static_cast<int64_t>(masks.shape(1)) == ln::mask_words(n_codes) &&
      (static_cast<int64_t>(conversations.shape(0)) != n_lines ||
       static_cast<int64_t>(keys.shape(0)) != n_lines))
    throw std::invalid_argument("conversations and keys must have one entry per line");
  const ln::Lines lines = checked_lines(masks, n_codes, conversations, units, n_units, once);
  const ln::Counting counting = counting_of(window, once, directed);
  const size_t columns = static_cast<size_t>(ln::count_columns(n_codes, directed));
  const size_t cells = static_cast<size_t>(n_units) * columns;
  std::unique_ptr<int64_t[]> counts(new int64_t[cells + 1]());
  // Passed by reference for the core to fill on a tie.
  int64_t tie_first = -1, tie_second = -1;
  bool counted;
  {
    nb::gil_scoped_release unlocked;
    counted = ln::unit_counts_in_order(lines, n_conversations, keys.data(), counting,
                                       counts.get(), tie_first, tie_second);
  }
  // When nothing was counted the array is given zero rows, so whatever the buffer holds stays out
  // of sight, while the number of columns stays the same.
  return nb::make_tuple(adopt(std::move(counts), counted ? static_cast<size_t>(n_units) : 0,
                              columns),
                        tie_first, tie_second);
}

}  // namespace

void bind_line_networks(nb::module_& m) {
  m.def("presence_masks", &presence_masks, "columns"_a, "n_lines"_a,
        "(masks, problems): each line's present codes (value > 0) as bits, lines × "
        "ceil(codes / 64) words, and per column (first line with NaN, first with a "
        "negative value), -1 for none.");
  // Two overloads share one Python name, and the dtype of the keys selects between them; the
  // docstring is given once, with the second.
  m.def("reading_order", &order_of<int64_t>, "conversations"_a, "n_conversations"_a, "keys"_a);
  m.def("reading_order", &order_of<double>, "conversations"_a, "n_conversations"_a, "keys"_a,
        "(order, tie_first, tie_second): the lines grouped by conversation id and sorted "
        "stably by key within each; on a tie, an empty order and the two tied lines.");
  m.def("unit_counts_in_order", &unit_counts_in_order<int64_t>, "masks"_a, "n_codes"_a,
        "conversations"_a, "n_conversations"_a, "keys"_a, "units"_a, "n_units"_a, "window"_a,
        "once"_a, "directed"_a);
  m.def("unit_counts_in_order", &unit_counts_in_order<double>, "masks"_a, "n_codes"_a,
        "conversations"_a, "n_conversations"_a, "keys"_a, "units"_a, "n_units"_a, "window"_a,
        "once"_a, "directed"_a,
        "(counts, tie_first, tie_second): unit_counts of the lines read in reading_order "
        "(grouped by conversation, sorted by key within each), the lines carried into that "
        "order as they are sorted; on a tie, counts of no rows and the two tied lines.");
  // An annotated argument refuses None in nanobind unless marked with .none(), which is what lets
  // windows_of see a missing order.
  m.def("time_window_starts", &windows_of<int64_t>, "conversations"_a, "order"_a.none(),
        "times"_a, "span"_a);
  m.def("time_window_starts", &windows_of<double>, "conversations"_a, "order"_a.none(),
        "times"_a, "span"_a,
        "(starts, first_decrease): per reading position the first position whose time is "
        "more recent than the line's time minus span; on a decreasing time, an empty array "
        "and that line.");
  m.def("line_keys", &line_keys, "columns"_a, "n_lines"_a,
        "(ids, first_line, first_missing): each line's key over the key columns as an id in "
        "order of first appearance, the first line of each key, and per column the first "
        "line without a value (-1: none).");
  m.def("unit_counts", &unit_counts, "masks"_a, "n_codes"_a, "conversations"_a, "units"_a,
        "n_units"_a, "order"_a.none(), "window_starts"_a.none(), "window"_a, "once"_a,
        "directed"_a,
        "Counts (units × connections, or ordered pairs when directed) of coded lines; "
        "window 0: the whole conversation so far; once: 0 every line, 1 per unit, 2 per "
        "unit and conversation.");
}
