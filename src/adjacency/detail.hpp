// The adjacency subsystem's own pieces (open to its unit tests): the side of
// a folded directed network and the length of one row.
#pragma once

#include <armadillo>

namespace norv::adjacency::detail {

// Side n = round(sqrt(L)) of the square a flat directed network of L values is
// read into (column-major; surplus values ignored, missing ones zero).
arma::uword folded_side(arma::uword flat_length);

// Euclidean length of n values: the plain sum of squares, recomputed scaled
// by the largest magnitude when that is zero, subnormal or not finite (so
// tiny and huge rows keep a true length; NaN or infinite entries give NaN).
double row_length(const double* x, arma::uword n);

}  // namespace norv::adjacency::detail
