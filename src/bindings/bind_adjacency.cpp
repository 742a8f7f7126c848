#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>

#include "adjacency/adjacency.hpp"
#include "bindings/marshal.hpp"
#include "bindings/submodules.hpp"

namespace norv::bindings {

namespace adj = norv::adjacency;
using namespace nb::literals;

void bind_adjacency(nb::module_& m) {
  m.def("choose_two", &adj::choose_two, "n"_a,
        "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");

  m.def("n_connections", &adj::n_connections, "n"_a, "diagonal"_a = false,
        "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.");

  m.def(
      "connection_indices",
      [](int32_t len, int32_t row, bool diagonal) {
        const size_t k = static_cast<size_t>(adj::n_connections(len, diagonal));
        RowMajorResult<arma::sword> table(row == -1 ? 2 : 1, k);
        arma::Mat<arma::sword> table_t = table.transposed();
        adj::fill_connection_indices(len, row, diagonal, table_t);
        return table.release();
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
        VectorResult out(adj::code_connections_length(values.n_elem));
        arma::vec out_view = out.view();
        adj::code_connections(values, out_view);
        return out.release();
      },
      "v"_a, "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).");

  m.def(
      "fold_directed_network",
      [](const InVector& v, bool diagonal) {
        const arma::vec flat = vector_view(v);
        VectorResult out(adj::fold_directed_length(flat.n_elem, diagonal));
        arma::vec out_view = out.view();
        adj::fold_directed_network(flat, diagonal, out_view);
        return out.release();
      },
      "v"_a, "diagonal"_a = false,
      "Fold a directed n*n flat vector to upper-triangle by summing A\u2192B + B\u2192A.\n"
      "diagonal=True keeps each self-connection (A\u2192A) once: A & A, A & B, B & B, ...");

  m.def(
      "network_to_vector",
      [](const InMatrix& x, bool full, bool diagonal) {
        const arma::mat x_t = transposed_view(x);
        VectorResult out(adj::network_vector_length(x_t, full, diagonal));
        arma::vec out_view = out.view();
        adj::network_to_vector(x_t, full, diagonal, out_view);
        return out.release();
      },
      "x"_a, "full"_a = true, "diagonal"_a = false,
      "Flatten an adjacency matrix to a vector.\n"
      "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
      "diagonal=True includes A & A");

  m.def("connection_names", &adj::connection_names, "v"_a, "diagonal"_a = false,
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] \u2192 ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']");
}

}  // namespace norv::bindings
