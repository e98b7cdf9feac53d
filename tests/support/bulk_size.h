// Sizes of the bulk tests. Under the sanitizers, which slow every byte down many times, the
// tests move a fraction of their normal volume: still well past every window, scratch buffer
// and retention limit they are about, so each checks the same behaviour in every tree.
#pragma once

#include <chrono>
#include <cstddef>

namespace lorq::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool under_sanitizer = true;
#else
inline constexpr bool under_sanitizer = false;
#endif

// `normal` in the normal tree, `sanitized` under the sanitizers.
template <typename T>
constexpr T bulk_size(T normal, T sanitized) {
  return under_sanitizer ? sanitized : normal;
}

// How long one test step may take before the test gives up on it: longer under the sanitizers,
// whose slowdown on a loaded machine otherwise fails the bulk tests on time alone.
inline constexpr std::chrono::seconds step_limit{under_sanitizer ? 60 : 20};

}  // namespace lorq::test
