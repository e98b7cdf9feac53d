/*
 * Pins the display text and index of RuntimeError's alternatives, and the names and wire values of
 * the transport enums. The tables hold literal expectations, so reordering the alternatives or
 * rewording a message fails here. Other tests of the runtime compare these texts as well, which
 * makes the wording part of what callers see.
 */
#include <gtest/gtest.h>

#include "lorq-runtime/runtime_error.h"

namespace {

using namespace lorq;
using RE = RuntimeError;

TEST(RuntimeError, DisplayTexts) {
  // The 21 rows cover indices 0 to 19; 18 appears twice to try both ends of the rejection code.
  // 4294967295 is the largest 32-bit unsigned value and would print as -1 if it were treated as
  // signed.
  const struct {
    RuntimeError error;
    std::size_t index;
    std::string text;
  } cases[] = {
      {RE::io(IoErrorKind::Other, "boom"), 0, "transport I/O failed: boom"},
      {RE::protocol(ProtocolError::length_overflow()), 1,
       "protocol validation failed: message length overflow"},
      {RE::Route{EndpointError::Fragment{}}, 2,
       "route configuration failed: endpoint fragments are not allowed"},
      {RE::TransportSelection{TransportSelectionError::no_viable_provider()}, 3,
       "transport selection failed: " + TransportSelectionError::no_viable_provider().to_string()},
      {RE::DuplicateClientTransport{TransportKind::Quic}, 4, "more than one client provider uses transport Quic"},
      {RE::DuplicateServerTransport{TransportKind::Tcp}, 5, "more than one server provider uses transport Tcp"},
      {RE::DuplicateClientProviderId{"a"}, 6, "more than one client provider uses id a"},
      {RE::DuplicateServerProviderId{"b"}, 7, "more than one server provider uses id b"},
      {RE::ServerRouteRejected{TransportKind::Quic, TransportRejectionReason::LimitExceeded, "full"}, 8,
       "server route Quic was rejected as LimitExceeded: full"},
      {RE::NoServerListener{}, 9, "no server provider listener remains available"},
      {RE::AcceptTimedOut{}, 10, "server accept timed out"},
      {RE::ClientProviderUnavailable{"x"}, 11, "selected client provider is unavailable: x"},
      {RE::UnsupportedTransport{"tcp"}, 12, "unsupported transport: tcp"},
      {RE::FrameIdOverflow{}, 13, "frame id overflowed"},
      {RE::FrameTooLarge{70000, 65536}, 14, "runtime frame too large: declared 70000 bytes exceeds max 65536 bytes"},
      {RE::transport_closed(RuntimeTransportKind::Quic, "connection driver command channel closed"), 15,
       "runtime transport Quic closed: connection driver command channel closed"},
      {RE::unexpected_message("multiplexed session id must be non-zero"), 16,
       "unexpected runtime message: multiplexed session id must be non-zero"},
      {RE::InvalidRecoveryTicket{"bad"}, 17, "invalid session recovery ticket: bad"},
      {RE::SessionOpenRejected{0, "no"}, 18, "session open rejected with code 0: no"},
      {RE::SessionOpenRejected{4294967295u, "full"}, 18, "session open rejected with code 4294967295: full"},
      {RE::internal("oops"), 19, "runtime internal error: oops"},
  };
  for (const auto& c : cases) {
    // The text is attached to a failure here because the index alone would not tell which row
    // broke.
    EXPECT_EQ(c.error.index(), c.index) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(RuntimeError, TransportKindsAndReasons) {
  // Each runtime kind has a printed name and a matching kind used on the wire. The two enums are
  // separate types, so the mapping is checked pair by pair instead of by casting.
  const struct {
    RuntimeTransportKind kind;
    const char* name;
    TransportKind wire;
  } kinds[] = {
      {RuntimeTransportKind::Tcp, "Tcp", TransportKind::Tcp},
      {RuntimeTransportKind::Quic, "Quic", TransportKind::Quic},
      {RuntimeTransportKind::Ipc, "Ipc", TransportKind::Ipc},
      {RuntimeTransportKind::WebSocket, "WebSocket", TransportKind::WebSocket},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(to_string(k.kind), k.name);
    EXPECT_EQ(to_transport_kind(k.kind), k.wire);
  }
  // The table compares enumerators only. This fixes the number behind one of them, which a
  // reordered enum would change.
  EXPECT_EQ(static_cast<int>(to_transport_kind(RuntimeTransportKind::WebSocket)), 4);
  // The position in this list is the numeric value of the reason, so the order matters. A reason
  // added to the enum needs its name here and a higher loop bound.
  const char* reasons[] = {"PolicyDisallowed", "LocalUnavailable", "PeerUnsupported", "LimitExceeded",
                           "RouteUnresolved",  "SecurityUnsatisfied", "ProbeMissing", "ProbeFailed"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(to_string(static_cast<TransportRejectionReason>(i)), reasons[i]);
}

}  // namespace
