// Twice the rank-sum of group 0 among two groups' scores, ties at their
// mid-rank, counted exactly without sorting the scores.
#pragma once

#include <cstdint>
#include <optional>

namespace norv::inference {

// Twice the rank-sum of group 0 (ranks 1 … n0 + n1 over both groups' scores,
// ties at their mid-rank): n0² + n0 + 2 U, where U counts the pairs (group 0,
// group 1) whose group-0 score is higher, ties as half. units0 and units1
// list the units of each group (together every index 0 … n0 + n1 − 1 once);
// low and high bound the scores for the buckets only, so any values give
// the exact count (scores outside them share the end buckets; true bounds
// keep it fast). Empty when a score is NaN: it is not equal to itself, so
// its rank is the caller's rule. Keeps its scratch room per thread.
std::optional<int64_t> twice_rank_sum0(const double* scores, const uint32_t* units0, int64_t n0,
                                       const uint32_t* units1, int64_t n1, double low,
                                       double high);

// The same count with the prefix sums over the buckets eight at a time,
// which twice_rank_sum0 takes sixteen at a time on a processor with
// AVX-512: for tests of the path other processors take.
std::optional<int64_t> twice_rank_sum0_narrow(const double* scores, const uint32_t* units0,
                                              int64_t n0, const uint32_t* units1, int64_t n1,
                                              double low, double high);

}  // namespace norv::inference
