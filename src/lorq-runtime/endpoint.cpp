/*
 * Turns endpoint text into a checked Endpoint and builds a listener's provider entry from the
 * address it reports. Parsing splits the text at the first "://", applies the rules shared by all
 * schemes, then those of the scheme's own group; network schemes also go through uriparser.
 * Resolving formats the reported address as text and sends it through the same parser, so a
 * generated endpoint meets the same rules as one given by a caller. Nothing is shared between
 * calls.
 */
#include "lorq-runtime/endpoint.h"

#include <uriparser/Uri.h>

#include <array>

#include "lorq-core/format.h"

namespace lorq {

namespace {

constexpr std::string_view separator = "://";
constexpr std::array<std::string_view, 6> provider_schemes = {"tcp", "quic", "unix", "npipe", "ws", "wss"};

// The match is exact and case-sensitive, so "TCP" is refused.
bool is_provider_scheme(std::string_view scheme) {
  for (std::string_view s : provider_schemes)
    if (scheme == s) return true;
  return false;
}

Unexpected<EndpointError> refuse(EndpointError error) { return unexpected(std::move(error)); }

// The absolute-URI rule of the network schemes.
Expected<void, EndpointError> check_network_uri(std::string_view text) {
  UriUriA uri;
  const char* error_pos = nullptr;
  // Taking an end pointer, the parser needs no terminating null. The ranges it fills in point into
  // `text`.
  const int rc = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error_pos);
  if (rc != URI_SUCCESS) return refuse(EndpointError::InvalidUri{});
  // An empty host ("quic:///path", "quic://:5000") names no authority to reach.
  const bool no_authority = uri.hostText.first == nullptr || uri.hostText.first == uri.hostText.afterLast;
  // Both answers are taken before the members are freed, since freeing resets the ranges they
  // read.
  const bool user_information = uri.userInfo.first != nullptr;
  uriFreeUriMembersA(&uri);
  if (no_authority) return refuse(EndpointError::EmptyLocator{});
  if (user_information) return refuse(EndpointError::InvalidUri{});
  return {};
}

}  // namespace

Expected<Endpoint, EndpointError> provider_endpoint_parse(std::string_view text) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return refuse(EndpointError::InvalidUri{});
  const std::string_view scheme = text.substr(0, at);
  if (!is_provider_scheme(scheme)) return refuse(EndpointError::ProviderScheme{});
  const std::string_view locator = text.substr(at + separator.size());
  if (locator.empty()) return refuse(EndpointError::EmptyLocator{});
  if (text.find('#') != std::string_view::npos) return refuse(EndpointError::Fragment{});
  if (scheme == "unix") {
    if (locator.front() != '/' || locator.size() < 2 || locator.find('?') != std::string_view::npos)
      return refuse(EndpointError::InvalidUri{});
  } else if (scheme == "npipe") {
    if (locator.find_first_of("?@") != std::string_view::npos)
      return refuse(EndpointError::InvalidUri{});
  } else {
    auto uri = check_network_uri(text);
    if (!uri) return unexpected(std::move(uri).error());
  }
  return Endpoint(std::string(text), at);
}

std::string socket_address_text(const SocketAddress& address) {
  std::string out;
  // Brackets keep the colons of an IPv6 address apart from the port's: ::1 with port 5000 gives
  // "[::1]:5000".
  if (address.ip.is_v6()) {
    out += '[';
    out += address.ip.to_v6().to_string();
    out += ']';
  } else {
    out += address.ip.to_v4().to_string();
  }
  out += ':';
  append_decimal(out, address.port);
  return out;
}

ServerProvider provider_endpoint_resolve(std::unique_ptr<TransportListener> listener) {
  if (!listener) fatal("provider endpoint resolve needs a listener");
  ServerProvider provider;
  provider.transport_kind = to_transport_kind(listener->kind());
  if (auto address = listener->local_addr()) {
    provider.local_addr = *address;
    std::string_view scheme;
    if (provider.transport_kind == TransportKind::Quic) scheme = "quic";
    if (provider.transport_kind == TransportKind::Tcp) scheme = "tcp";
    // Other kinds leave `scheme` empty and so keep their address without an endpoint.
    if (!scheme.empty()) {
      std::string text(scheme);
      text += separator;
      text += socket_address_text(*address);
      if (auto endpoint = provider_endpoint_parse(text)) provider.endpoint = std::move(*endpoint);
    }
  }
  // Moved last, because the kind and address above are read through `listener`.
  provider.listener = std::move(listener);
  return provider;
}

}  // namespace lorq
