// Test support: the process umask set for one scope and restored at its end, also when an
// assertion leaves the test early, so that later tests in the same process see the one they
// started with.
#pragma once

#include <sys/stat.h>

namespace kt::test {

class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

}  // namespace kt::test
