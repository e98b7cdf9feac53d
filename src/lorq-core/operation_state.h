// The states an operation of a session moves through.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorq {

enum class OperationState : std::uint8_t {
  Accepted = 0,
  Running = 1,
  Partial = 2,
  WaitingTool = 3,
  Superseded = 4,
  Cancelled = 5,
  Failed = 6,
  Completed = 7,
};

inline constexpr std::uint8_t operation_state_count = 8;

// Superseded, Cancelled, Failed and Completed: nothing moves an operation out of them.
constexpr bool is_terminal(OperationState state) {
  return static_cast<std::uint8_t>(state) >= static_cast<std::uint8_t>(OperationState::Superseded);
}

constexpr std::string_view operation_state_name(OperationState state) {
  switch (state) {
    case OperationState::Accepted: return "Accepted";
    case OperationState::Running: return "Running";
    case OperationState::Partial: return "Partial";
    case OperationState::WaitingTool: return "WaitingTool";
    case OperationState::Superseded: return "Superseded";
    case OperationState::Cancelled: return "Cancelled";
    case OperationState::Failed: return "Failed";
    case OperationState::Completed: return "Completed";
  }
  return "Unknown";
}

}  // namespace lorq
