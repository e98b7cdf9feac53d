/*
 * Prints a message to stderr, flushing it because abort need not, then aborts.
 */
#include "lorq-core/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace lorq {

void fatal(const char* message) noexcept {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lorq
