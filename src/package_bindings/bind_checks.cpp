// Argument checks of the package that numpy would make in several passes
// over temporaries (norv.trajectory's time vectors).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

#include "common/ordering.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using Values = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;

int64_t first_descent(const Values& values) {
  return norv::first_descent(values.data(), static_cast<int64_t>(values.shape(0)),
                             static_cast<int64_t>(values.stride(0)));
}

}  // namespace

void bind_checks(nb::module_& m) {
  m.def("first_descent", &first_descent, "values"_a,
        "The first i with values[i + 1] < values[i], or -1 when values ascend (ties and "
        "NaN allowed, as numpy's (values[1:] < values[:-1]).any() sees them).");
}
