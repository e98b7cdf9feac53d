// The failure of parsing or resolving a provider endpoint. For now it holds only its display
// text; the endpoint grammar replaces it with the full set of variants.
#pragma once

#include <string>

namespace lorq {

struct EndpointError {
  std::string text;

  const std::string& to_string() const { return text; }
  bool operator==(const EndpointError&) const = default;
};

}  // namespace lorq
