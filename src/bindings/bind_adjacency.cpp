/*
 * Exposes pair counts, index tables, pair names and network vector conversions to Python. The
 * array bindings share one path: the argument is viewed as an Armadillo object, the result size is
 * computed first, and the routine fills the returned buffer through a lambda. Sizes must come from
 * the matching count or length function, because the fill routines throw logic_error on any other
 * shape. Pair names are built as a Python list in the same connection order, so name p labels
 * value p of a folded vector made with the same diagonal setting.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "adjacency/adjacency.hpp"
#include "bindings/marshal.hpp"

namespace norv::bindings {

namespace adj = norv::adjacency;
using namespace nb::literals;

namespace {

// The cast to unsigned char matters where char is signed: the byte 0xC3 would otherwise read as
// -61 and pass as ASCII. An empty list and empty names count as ASCII.
bool all_ascii(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    for (const char c : name)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The names straight into Python strings. For ASCII names each "A & B" is
// one allocation and two copies; going through std::string would decode the
// same bytes again for every pair, which costs more than the pairing itself.
nb::typed<nb::list, nb::str> connection_name_list(const std::vector<std::string>& names,
                                                  bool diagonal) {
  // The fast path takes a name's byte count as its character count, which holds for ASCII only;
  // one other byte in any name sends the whole list through std::string.
  if (!all_ascii(names))
    return nb::borrow<nb::typed<nb::list, nb::str>>(nb::cast(adj::connection_names(names, diagonal)));
  // Must come before the narrowing cast below; the other branch gets the same check inside
  // connection_names.
  if (names.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("connection_names: too many names for a 32-bit count");
  const int32_t n = static_cast<int32_t>(names.size());
  const Py_ssize_t k = adj::connection_count(n, diagonal, "connection_names");
  // The list starts with k empty slots, and the walk below fills each one once: three names
  // without the diagonal give k = 3, no names give an empty list.
  nb::list out = nb::steal<nb::list>(PyList_New(k));
  if (!out.is_valid()) throw nb::python_error();
  Py_ssize_t p = 0;
  std::string pair;
  try {
    adj::for_each_connection(n, diagonal, [&](int32_t i, int32_t j) {
      const std::string& a = names[i];
      const std::string& b = names[j];
#ifdef Py_LIMITED_API
      // The stable ABI hides the string's storage: the pair is assembled in a
      // reused buffer and decoded (ASCII, so one pass) into the string.
      pair.assign(a).append(" & ").append(b);
      PyObject* name = PyUnicode_FromStringAndSize(pair.data(), static_cast<Py_ssize_t>(pair.size()));
#else
      // A maximum character of 127 selects one-byte ASCII storage, so the three copies below fill
      // the string exactly: "X" and "Y" need 1 + 3 + 1 = 5 bytes.
      PyObject* name = PyUnicode_New(static_cast<Py_ssize_t>(a.size() + 3 + b.size()), 127);
      if (name != nullptr) {
        char* text = static_cast<char*>(PyUnicode_DATA(name));
        std::memcpy(text, a.data(), a.size());
        std::memcpy(text + a.size(), " & ", 3);
        std::memcpy(text + a.size() + 3, b.data(), b.size());
      }
#endif
      // Checked before p advances, so on a failure p still equals the number of filled slots,
      // which the handler below relies on.
      if (name == nullptr) throw nb::python_error();
      PyList_SetItem(out.ptr(), p++, name);  // steals
    });
  } catch (...) {
    // The list is released with `out`; cut to the names made so far, its
    // release does not walk the empty rest.
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(out.ptr()), p);
    throw;
  }
  // The borrow takes its own reference, so the list survives when `out` drops its reference on
  // return.
  return nb::borrow<nb::typed<nb::list, nb::str>>(out);
}

}  // namespace

void bind_adjacency(nb::module_ m) {
  m.def("choose_two", &adj::choose_two, "n"_a,
        "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");

  m.def("n_connections", &adj::n_connections, "n"_a, "diagonal"_a = false,
        "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.");

  m.def(
      "connection_indices",
      [](int32_t len, int32_t row, bool diagonal) {
        // Counting first means a len whose pairs exceed 32 bits throws before a buffer is
        // requested.
        const size_t k =
            static_cast<size_t>(adj::connection_count(len, diagonal, "connection_indices"));
        const size_t rows = row == -1 ? 2 : 1;
        // The Python shape is (rows, k) while table_t is k x rows over the same memory: len = 4
        // with row = -1 gives a 2 x 6 array filled as a 6 x 2 column-major table.
        return result_in_place<arma::sword>({rows, k}, [&](arma::Mat<arma::sword>& table_t) {
          adj::fill_connection_indices(len, row, diagonal, table_t);
        });
      },
      "len"_a, "row"_a = -1, "diagonal"_a = false,
      "Upper-triangle index pairs for an len\u00d7len matrix.\n"
      "row=-1: 2\u00d7k array of [row_idx; col_idx]  row=0: row indices only  row=1: col "
      "indices only\n"
      "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...");

  m.def(
      "code_connections",
      [](const InVector& v) {
        const arma::vec values = vector_view(v);
        return result_in_place({adj::code_connections_length(values.n_elem)},
                               [&](arma::vec& out) { adj::code_connections(values, out); });
      },
      "v"_a, "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).");

  m.def(
      "fold_directed_network",
      [](const InVector& v, bool diagonal) {
        const arma::vec flat = vector_view(v);
        // Nine values make a side of 3, giving 3 results, or 6 with the diagonal. The input is
        // read column by column, so [1, 2, 3, 4] folds to [5], or to [1, 5, 4] with the diagonal.
        return result_in_place({adj::fold_directed_length(flat.n_elem, diagonal)},
                               [&](arma::vec& out) { adj::fold_directed_network(flat, diagonal, out); });
      },
      "v"_a, "diagonal"_a = false,
      "Fold a directed n*n flat vector to upper-triangle by summing A\u2192B + B\u2192A.\n"
      "diagonal=True keeps each self-connection (A\u2192A) once: A & A, A & B, B & B, ...");

  m.def(
      "network_to_vector",
      [](const InMatrix& x, bool full, bool diagonal) {
        const arma::mat x_t = transposed_view(x);
        // `full` wins over `diagonal`. For [[1, 2], [3, 4]] the full vector is [1, 3, 2, 4], the
        // triangle with the diagonal [1, 2, 4], and without it [2].
        return result_in_place({adj::network_vector_length(x_t, full, diagonal)},
                               [&](arma::vec& out) { adj::network_to_vector(x_t, full, diagonal, out); });
      },
      "x"_a, "full"_a = true, "diagonal"_a = false,
      "Flatten an adjacency matrix to a vector.\n"
      "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
      "diagonal=True includes A & A");

  m.def("connection_names", &connection_name_list, "v"_a, "diagonal"_a = false,
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] \u2192 ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']");
}

}  // namespace norv::bindings
