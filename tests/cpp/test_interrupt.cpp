/*
 * Runs long numeric routines under an installed check that either lets them go on or tells them to
 * stop, and expects unchanged results in the first case and norv::Interrupted in the second. The
 * guard zeroes the shared counter before it installs a check, so a count read inside its scope
 * belongs to that scope alone.
 */
#include <gtest/gtest.h>

#include <armadillo>

#include "common/interrupt.hpp"
#include "door_by_rows.hpp"
#include "nesting/nesting.hpp"
#include "trajectory/trajectory.hpp"

namespace {

int checks = 0;
bool never() { return ++checks, false; }
bool always() { return ++checks, true; }

struct InstalledCheck {
  explicit InstalledCheck(norv::InterruptCheck check) {
    checks = 0;
    norv::set_interrupt_check(check);
  }
  ~InstalledCheck() { norv::set_interrupt_check(nullptr); }
};

TEST(Interrupt, LongLoopsAskAndStop) {
  const arma::mat block(3000, 1000, arma::fill::ones);
  const arma::mat pooled = norv_test::lookback_pool(block, 50, false, false, {});
  {
    InstalledCheck installed(&never);
    // The tolerance of 0.0 demands the same values as the run made before the check was installed.
    EXPECT_TRUE(arma::approx_equal(norv_test::lookback_pool(block, 50, false, false, {}), pooled,
                                   "absdiff", 0.0));
    EXPECT_GT(checks, 0);
  }
  {
    InstalledCheck installed(&always);
    EXPECT_THROW(norv_test::lookback_pool(block, 50, false, false, {}), norv::Interrupted);
    EXPECT_THROW(norv::nesting::nesting_candidates(arma::mat(500, 4000, arma::fill::ones), 0.9, 1),
                 norv::Interrupted);
    const arma::mat track(20000, 2, arma::fill::zeros);
    const arma::vec times = arma::regspace(0.0, 19999.0);
    EXPECT_THROW(norv::trajectory::sweep_signed_turn_lags(track, track, times, times, 200),
                 norv::Interrupted);
  }
}

TEST(Interrupt, ShortCallsNeverAsk) {
  InstalledCheck installed(&always);
  const arma::mat block(10, 4, arma::fill::ones);
  // A single question would throw here, since the check answers true.
  EXPECT_NO_THROW(norv_test::lookback_pool(block, 3, true, false, {}));
  EXPECT_EQ(checks, 0);
}

}  // namespace
