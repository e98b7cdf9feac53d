/*
 * Turns the runtime's enums and error values into display text and maps its transport kinds onto
 * the wire protocol's. RuntimeError::to_string() visits the stored alternative and builds one
 * sentence from its payload, with enum names where a kind or reason belongs to it. Equality
 * compares that same text except for Io and Protocol, so rewording a sentence can change which
 * errors compare equal.
 */
#include "lorq-runtime/runtime_error.h"

#include "lorq-core/format.h"

namespace lorq {

std::string_view to_string(RuntimeTransportKind kind) {
  switch (kind) {
    case RuntimeTransportKind::Tcp: return "Tcp";
    case RuntimeTransportKind::Quic: return "Quic";
    case RuntimeTransportKind::Ipc: return "Ipc";
    case RuntimeTransportKind::WebSocket: return "WebSocket";
  }
  // Reached only by a value outside the enumerators, such as 4 cast to the enum. The switch has no
  // default, so a compiler can warn when a new kind is left out.
  fatal("runtime transport kind out of range");
}

// Maps kind by kind instead of casting the number, so the two enums need not share their
// numbering.
TransportKind to_transport_kind(RuntimeTransportKind kind) {
  switch (kind) {
    case RuntimeTransportKind::Tcp: return TransportKind::Tcp;
    case RuntimeTransportKind::Quic: return TransportKind::Quic;
    case RuntimeTransportKind::Ipc: return TransportKind::Ipc;
    case RuntimeTransportKind::WebSocket: return TransportKind::WebSocket;
  }
  fatal("runtime transport kind out of range");
}

std::string_view to_string(TransportRejectionReason reason) {
  using R = TransportRejectionReason;
  switch (reason) {
    case R::PolicyDisallowed: return "PolicyDisallowed";
    case R::LocalUnavailable: return "LocalUnavailable";
    case R::PeerUnsupported: return "PeerUnsupported";
    case R::LimitExceeded: return "LimitExceeded";
    case R::RouteUnresolved: return "RouteUnresolved";
    case R::SecurityUnsatisfied: return "SecurityUnsatisfied";
    case R::ProbeMissing: return "ProbeMissing";
    case R::ProbeFailed: return "ProbeFailed";
  }
  fatal("transport rejection reason out of range");
}

namespace {

// Merges several lambdas into one callable from which std::visit picks by alternative type. With
// no catch-all among them, an alternative without a handler fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the base list from the constructor arguments, as the lambdas' types have no names to
// write.
template <class... F>
Overload(F...) -> Overload<F...>;

std::string concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out += a;
  out += b;
  return out;
}

}  // namespace

// The using declaration is needed because this member hides the free to_string functions that the
// lambdas call for kinds and reasons.
std::string RuntimeError::to_string() const {
  using lorq::to_string;
  return std::visit(
      Overload{
          [](const Io& e) { return concat("transport I/O failed: ", e.error.message); },
          [](const Protocol& e) { return concat("protocol validation failed: ", e.error.to_string()); },
          [](const Route& e) { return concat("route configuration failed: ", e.error.to_string()); },
          [](const TransportSelection& e) {
            return concat("transport selection failed: ", e.error.to_string());
          },
          [](const DuplicateClientTransport& e) {
            return concat("more than one client provider uses transport ", to_string(e.kind));
          },
          [](const DuplicateServerTransport& e) {
            return concat("more than one server provider uses transport ", to_string(e.kind));
          },
          [](const DuplicateClientProviderId& e) {
            return concat("more than one client provider uses id ", e.id);
          },
          [](const DuplicateServerProviderId& e) {
            return concat("more than one server provider uses id ", e.id);
          },
          [](const ServerRouteRejected& e) {
            std::string out = "server route ";
            out += to_string(e.kind);
            out += " was rejected as ";
            out += to_string(e.reason);
            out += ": ";
            out += e.text;
            return out;
          },
          [](const NoServerListener&) {
            return std::string("no server provider listener remains available");
          },
          [](const AcceptTimedOut&) { return std::string("server accept timed out"); },
          [](const ClientProviderUnavailable& e) {
            return concat("selected client provider is unavailable: ", e.text);
          },
          [](const UnsupportedTransport& e) { return concat("unsupported transport: ", e.sentence); },
          [](const FrameIdOverflow&) { return std::string("frame id overflowed"); },
          [](const FrameTooLarge& e) {
            // With declared 70000 and max 65536 this reads "runtime frame too large: declared
            // 70000 bytes exceeds max 65536 bytes".
            std::string out = "runtime frame too large: declared ";
            append_decimal(out, e.declared);
            out += " bytes exceeds max ";
            append_decimal(out, e.max);
            out += " bytes";
            return out;
          },
          [](const TransportClosed& e) {
            std::string out = "runtime transport ";
            out += to_string(e.kind);
            out += " closed: ";
            out += e.text;
            return out;
          },
          [](const UnexpectedMessage& e) {
            return concat("unexpected runtime message: ", e.sentence);
          },
          [](const InvalidRecoveryTicket& e) {
            return concat("invalid session recovery ticket: ", e.sentence);
          },
          [](const SessionOpenRejected& e) {
            std::string out = "session open rejected with code ";
            append_decimal(out, e.code);
            out += ": ";
            out += e.text;
            return out;
          },
          [](const Internal& e) { return concat("runtime internal error: ", e.sentence); },
      },
      value_);
}

bool RuntimeError::operator==(const RuntimeError& other) const {
  // Equal when the variant and the displayed payload agree; the I/O kind counts as well.
  if (index() != other.index()) return false;
  // The displayed text leaves out the I/O kind, so Interrupted and EndpointClosed with the same
  // message would look equal by text. The indexes already match, so other.get() is not null here.
  if (auto a = get<Io>()) return a->error == other.get<Io>()->error;
  if (auto a = get<Protocol>()) return a->error == other.get<Protocol>()->error;
  // Alternatives without a payload, such as AcceptTimedOut, have a fixed sentence and so are equal
  // whenever the indexes match.
  return to_string() == other.to_string();
}

}  // namespace lorq
