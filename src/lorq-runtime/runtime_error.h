// The runtime's error value, the transport kinds connections report, and the reasons a server
// route is rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorq-core/expected.h"
#include "lorq-core/protocol_error.h"
#include "lorq-runtime/endpoint_error.h"

namespace lorq {

enum class RuntimeTransportKind : std::uint8_t {
  Tcp = 0,
  Quic = 1,
  Ipc = 2,
  WebSocket = 3,
};

std::string_view to_string(RuntimeTransportKind kind);
// The wire protocol's transport kind of the same transport.
TransportKind to_transport_kind(RuntimeTransportKind kind);

enum class TransportRejectionReason : std::uint8_t {
  PolicyDisallowed = 0,
  LocalUnavailable = 1,
  PeerUnsupported = 2,
  LimitExceeded = 3,
  RouteUnresolved = 4,
  SecurityUnsatisfied = 5,
  ProbeMissing = 6,
  ProbeFailed = 7,
};

std::string_view to_string(TransportRejectionReason reason);

// The kind of a byte-stream failure. Other carries every failure of a lower layer and of the
// operating system; UnexpectedEof a stream the peer finished too early; Interrupted an
// operation its caller abandoned; EndpointClosed a listener whose endpoint has been closed.
enum class IoErrorKind : std::uint8_t {
  Other = 0,
  UnexpectedEof = 1,
  Interrupted = 2,
  EndpointClosed = 3,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  bool operator==(const IoError&) const = default;
};

// One runtime failure. The alternatives are held in the order of their variant numbers, which
// the status mapping relies on: index() is the variant number.
class RuntimeError {
 public:
  struct Io {
    IoError error;
  };
  struct Protocol {
    ProtocolError error;
  };
  struct Route {
    EndpointError error;
  };
  struct TransportSelection {
    TransportSelectionError error;
  };
  struct DuplicateClientTransport {
    TransportKind kind;
  };
  struct DuplicateServerTransport {
    TransportKind kind;
  };
  struct DuplicateClientProviderId {
    std::string id;
  };
  struct DuplicateServerProviderId {
    std::string id;
  };
  struct ServerRouteRejected {
    TransportKind kind;
    TransportRejectionReason reason;
    std::string text;
  };
  struct NoServerListener {};
  struct AcceptTimedOut {};
  struct ClientProviderUnavailable {
    std::string text;
  };
  struct UnsupportedTransport {
    std::string sentence;
  };
  struct FrameIdOverflow {};
  struct FrameTooLarge {
    std::uint64_t declared;
    std::uint64_t max;
  };
  struct TransportClosed {
    RuntimeTransportKind kind;
    std::string text;
  };
  struct UnexpectedMessage {
    std::string sentence;
  };
  struct InvalidRecoveryTicket {
    std::string sentence;
  };
  struct SessionOpenRejected {
    std::uint32_t code;
    std::string text;
  };
  struct Internal {
    std::string sentence;
  };

  using Variant =
      std::variant<Io, Protocol, Route, TransportSelection, DuplicateClientTransport,
                   DuplicateServerTransport, DuplicateClientProviderId, DuplicateServerProviderId,
                   ServerRouteRejected, NoServerListener, AcceptTimedOut, ClientProviderUnavailable,
                   UnsupportedTransport, FrameIdOverflow, FrameTooLarge, TransportClosed,
                   UnexpectedMessage, InvalidRecoveryTicket, SessionOpenRejected, Internal>;

  RuntimeError() : value_(Internal{"uninitialized runtime error"}) {}
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, RuntimeError>)
  RuntimeError(V&& value) : value_(std::forward<V>(value)) {}

  static RuntimeError io(IoErrorKind kind, std::string message) {
    return Io{IoError{kind, std::move(message)}};
  }
  static RuntimeError protocol(ProtocolError error) { return Protocol{std::move(error)}; }
  static RuntimeError transport_closed(RuntimeTransportKind kind, std::string text) {
    return TransportClosed{kind, std::move(text)};
  }
  static RuntimeError unexpected_message(std::string sentence) {
    return UnexpectedMessage{std::move(sentence)};
  }
  static RuntimeError internal(std::string sentence) { return Internal{std::move(sentence)}; }

  // The variant number, 0 (Io) to 19 (Internal).
  std::size_t index() const { return value_.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }
  const Variant& value() const { return value_; }

  std::string to_string() const;

  bool operator==(const RuntimeError& other) const;

 private:
  Variant value_;
};

template <class T>
using RuntimeResult = Expected<T, RuntimeError>;
using RuntimeStatus = Expected<void, RuntimeError>;

// The runtime error of a protocol failure: the one conversion from the wire code's errors.
template <class T>
RuntimeResult<T> lift(ProtocolResult<T> result) {
  if (!result) return unexpected(RuntimeError::protocol(std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// Shorthands of the runtime's sources for an UnexpectedMessage error; a source takes the one it
// uses with `using detail::...` (one definition, so sources can share a translation unit).
namespace detail {
inline RuntimeError sentence(std::string_view text) { return RuntimeError::unexpected_message(std::string(text)); }
inline RuntimeError unexpected_message(const char* text) { return RuntimeError::unexpected_message(text); }
}  // namespace detail

}  // namespace lorq
