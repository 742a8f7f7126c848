// Interrupting long computations. The computation layer knows nothing of
// the caller: whoever embeds it (the Python bindings) installs a check that
// reports a pending interruption, and long loops ask for it at a coarse
// interval of elapsed work through a WorkMeter. An interruption ends the
// routine with Interrupted, unwinding like any other failure.
#pragma once

#include <cstdint>
#include <exception>

namespace norv {

// Thrown out of a routine whose caller asked it to stop. Deliberately not a
// std::runtime_error, so that it is never mistaken for a numerical failure.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "computation interrupted"; }
};

// Returns true when the running computation must stop. Called on the thread
// running the computation.
using InterruptCheck = bool (*)();

// Installs the check (null: never interrupted, the default).
void set_interrupt_check(InterruptCheck check) noexcept;

// Throws Interrupted when the installed check asks to stop.
void stop_if_interrupted();

// Counts units of work (roughly one inner-loop step each) and asks for an
// interruption every `interval` of them, so a check costs nothing visible.
class WorkMeter {
 public:
  static constexpr uint64_t interval = uint64_t(1) << 20;

  void add(uint64_t work) {
    done_ += work;
    if (done_ >= interval) {
      done_ = 0;
      stop_if_interrupted();
    }
  }

 private:
  uint64_t done_ = 0;
};

}  // namespace norv
