#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "omnibus/omnibus.hpp"

namespace omni = norv::omnibus;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows of one column per group, flattened with their codes.
struct Column {
  std::vector<double> values;
  std::vector<int64_t> codes;
  int64_t k = 0;
};

Column column_of(const std::vector<std::vector<double>>& groups) {
  Column c;
  c.k = static_cast<int64_t>(groups.size());
  for (int64_t g = 0; g < c.k; ++g)
    for (double v : groups[g]) {
      c.values.push_back(v);
      c.codes.push_back(g);
    }
  return c;
}

omni::OmnibusResult run(const Column& c) {
  return omni::omnibus({c.values.data(), static_cast<int64_t>(c.values.size()), 1,
                        c.codes.data(), c.k});
}

}  // namespace

TEST(OmnibusTails, MatchReferenceValues) {
  // scipy.stats.f.sf(f, d1, d2) and scipy.stats.chi2.sf(x, df), scipy 1.17.
  const std::vector<std::vector<double>> f_cases = {
      {0.5, 2, 10, 0.6209213230591552},       {3.2, 3, 17.5, 0.049017479546062996},
      {40.0, 1, 4, 0.0031982021523353056},    {0.001, 5, 50, 0.9999998990385565},
      {12.0, 7, 250.3, 3.4269330749850495e-13},
      // Large d2, where log Γ(d2/2) differences lose digits unless differenced.
      {1.6, 1, 5000, 0.20596216084849123},    {3.0, 3, 20000, 0.029314820858800127}};
  for (const auto& c : f_cases)
    EXPECT_NEAR(omni::f_upper_tail(c[0], c[1], c[2]), c[3], 1e-12 * c[3]) << c[0];
  const std::vector<std::vector<double>> chi_cases = {
      {0.5, 1, 0.47950012218695337},   {3.0, 2, 0.22313016014842982},
      {7.81, 3, 0.05010605635000589},  {25.0, 4, 5.0309817823062075e-05},
      {120.0, 7, 7.661246463353007e-23}, {0.01, 9, 0.9999999999991591}};
  for (const auto& c : chi_cases)
    EXPECT_NEAR(omni::chi_square_upper_tail(c[0], c[1]), c[2], 1e-12 * c[2]) << c[0];
  // Two degrees of freedom: exp(-x/2) exactly, deep into the tail.
  for (double x : {0.1, 1.0, 30.0, 200.0, 1400.0})
    EXPECT_NEAR(omni::chi_square_upper_tail(x, 2.0), std::exp(-0.5 * x),
                1e-13 * std::exp(-0.5 * x));
}

TEST(OmnibusTails, EndsAndNonsense) {
  EXPECT_EQ(omni::f_upper_tail(0.0, 2, 5), 1.0);
  EXPECT_EQ(omni::f_upper_tail(-1.0, 2, 5), 1.0);
  EXPECT_EQ(omni::f_upper_tail(kInf, 2, 5), 0.0);
  EXPECT_TRUE(std::isnan(omni::f_upper_tail(kNaN, 2, 5)));
  EXPECT_TRUE(std::isnan(omni::f_upper_tail(1.0, 0, 5)));
  EXPECT_TRUE(std::isnan(omni::f_upper_tail(1.0, 2, kNaN)));
  EXPECT_EQ(omni::chi_square_upper_tail(0.0, 3), 1.0);
  EXPECT_EQ(omni::chi_square_upper_tail(kInf, 3), 0.0);
  EXPECT_TRUE(std::isnan(omni::chi_square_upper_tail(kNaN, 3)));
  EXPECT_TRUE(std::isnan(omni::chi_square_upper_tail(1.0, -1)));
}

TEST(Omnibus, MatchesReferenceStatistics) {
  // scipy.stats.kruskal(*groups) and scipy.stats.f_oneway(*groups,
  // equal_var=False), scipy 1.17; df2 from Welch's formula in numpy.
  const auto c = column_of({{2.9, 3.0, 2.5, 2.6, 3.2}, {3.8, 2.7, 4.0, 2.4},
                            {2.8, 3.4, 3.7, 2.2, 2.0}});
  const auto r = run(c);
  EXPECT_NEAR(r.H[0], 0.7714285714285722, 1e-13);
  EXPECT_NEAR(r.pvalue_H[0], 0.6799647735788936, 1e-13);
  EXPECT_NEAR(r.F_welch[0], 0.39190547838578615, 1e-13);
  EXPECT_NEAR(r.pvalue_F_welch[0], 0.6931854768373511, 1e-13);
  EXPECT_EQ(r.df1[0], 2.0);
  EXPECT_NEAR(r.df2[0], 5.518701575163452, 1e-12);
  // With ties: the tie-corrected H.
  const auto tied = run(column_of({{1, 1, 2, 3}, {2, 2, 3, 4, 4}, {1, 2, 2}}));
  EXPECT_NEAR(tied.H[0], 4.183878205128209, 1e-12);
  EXPECT_NEAR(tied.pvalue_H[0], 0.12344752616417104, 1e-13);
}

TEST(Omnibus, ColumnsAreIndependentAndUnitOrderIsIrrelevant) {
  // Two columns, units interleaved across groups: each column as on its own.
  const std::vector<double> a = {2.9, 3.8, 2.8, 3.0, 2.7, 3.4, 2.5, 4.0, 3.7};
  const std::vector<int64_t> codes = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  std::vector<double> both;
  for (double v : a) {
    both.push_back(v);
    both.push_back(-2.0 * v + 1.0);  // a rescaled, reflected copy: the same F and H
  }
  const auto r = omni::omnibus({both.data(), 9, 2, codes.data(), 3});
  const auto one = omni::omnibus({a.data(), 9, 1, codes.data(), 3});
  EXPECT_DOUBLE_EQ(r.H[0], one.H[0]);
  EXPECT_DOUBLE_EQ(r.H[1], one.H[0]);
  EXPECT_NEAR(r.F_welch[1], one.F_welch[0], 1e-12 * one.F_welch[0]);
  EXPECT_NEAR(r.df2[1], one.df2[0], 1e-12 * one.df2[0]);
}

TEST(Omnibus, DegenerateColumnsGiveNaN) {
  // A group without spread: no Welch weights, H still defined.
  const auto flat_group = run(column_of({{1, 1, 1}, {2, 3, 4}, {5, 6, 8}}));
  EXPECT_TRUE(std::isnan(flat_group.F_welch[0]));
  EXPECT_TRUE(std::isnan(flat_group.pvalue_F_welch[0]));
  EXPECT_TRUE(std::isfinite(flat_group.H[0]));
  // Every value equal: no ranks to compare.
  const auto flat = run(column_of({{1, 1}, {1, 1}, {1, 1}}));
  EXPECT_TRUE(std::isnan(flat.H[0]) && std::isnan(flat.pvalue_H[0]));
  // A group of one unit: no variance.
  EXPECT_TRUE(std::isnan(run(column_of({{1}, {2, 3}, {4, 6}})).F_welch[0]));
  // A NaN anywhere in the column.
  const auto missing = run(column_of({{1, kNaN}, {2, 3}, {4, 6}}));
  EXPECT_TRUE(std::isnan(missing.F_welch[0]) && std::isnan(missing.H[0]));
}

TEST(Omnibus, RefusesCodesOutOfRange) {
  const std::vector<double> v = {1, 2, 3};
  const std::vector<int64_t> codes = {0, 1, 3};
  EXPECT_THROW(omni::omnibus({v.data(), 3, 1, codes.data(), 3}), std::invalid_argument);
  const std::vector<int64_t> negative = {0, -1, 1};
  EXPECT_THROW(omni::omnibus({v.data(), 3, 1, negative.data(), 3}), std::invalid_argument);
}
