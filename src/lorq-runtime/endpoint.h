// Provider endpoints: the endpoint texts under which a listener or a connector is reached
// ("quic://" then a socket address, and the like), and the provider entry built for each
// listener a server is bound to.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lorq-core/expected.h"
#include "lorq-core/protocol_error.h"
#include "lorq-runtime/endpoint_error.h"
#include "lorq-runtime/transport.h"

namespace lorq {

// A validated provider endpoint: its whole text and where its scheme ends.
class Endpoint {
 public:
  const std::string& text() const { return text_; }
  // The number of bytes before the first "://".
  std::size_t scheme_length() const { return scheme_length_; }
  std::string_view scheme() const { return std::string_view(text_).substr(0, scheme_length_); }
  std::string_view locator() const { return std::string_view(text_).substr(scheme_length_ + 3); }

  bool operator==(const Endpoint&) const = default;

 private:
  friend Expected<Endpoint, EndpointError> provider_endpoint_parse(std::string_view text);
  Endpoint(std::string text, std::size_t scheme_length)
      : text_(std::move(text)), scheme_length_(scheme_length) {}

  std::string text_;
  std::size_t scheme_length_;
};

// Validates a provider endpoint text: scheme tcp, quic, unix, npipe, ws or wss, then "://" and
// a non-empty locator, no fragment; unix takes an absolute path and npipe a plain name; the
// network schemes must form an absolute URI with an authority that carries no user information.
// The first failing rule decides the error.
Expected<Endpoint, EndpointError> provider_endpoint_parse(std::string_view text);

// The usual socket-address form: dotted decimal for IPv4, the address in square brackets for
// IPv6, then a colon and the port in decimal.
std::string socket_address_text(const SocketAddress& address);

// One listener of a server, with what could be learned of its address.
struct ServerProvider {
  std::optional<Endpoint> endpoint;
  std::optional<SocketAddress> local_addr;
  std::unique_ptr<TransportListener> listener;
  TransportKind transport_kind = TransportKind::Unspecified;
};

// Builds the provider entry of `listener` (which must not be null). Never fails: an address
// the listener cannot report, or an endpoint that cannot be formed, is left empty. Only Quic
// and Tcp listeners get an endpoint.
ServerProvider provider_endpoint_resolve(std::unique_ptr<TransportListener> listener);

}  // namespace lorq
