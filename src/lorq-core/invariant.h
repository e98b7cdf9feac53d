// A broken internal invariant ends the process with a fixed message.
#pragma once

namespace lorq {

[[noreturn]] void fatal(const char* message) noexcept;

}  // namespace lorq
