/*
 * Holds one process-wide check in an atomic pointer, so installing it may overlap with threads
 * polling it.
 */
#include "common/interrupt.hpp"

#include <atomic>

namespace norv {

namespace {
std::atomic<InterruptCheck> installed_check{nullptr};
}

void set_interrupt_check(InterruptCheck check) noexcept {
  installed_check.store(check, std::memory_order_release);
}

void stop_if_interrupted() {
  // Loaded once, so the null test and the call use the same pointer.
  const InterruptCheck check = installed_check.load(std::memory_order_acquire);
  if (check != nullptr && check()) throw Interrupted();
}

}  // namespace norv
