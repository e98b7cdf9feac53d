// The wire protocol's error value and its small companion types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lorq-core/expected.h"
#include "lorq-core/operation_state.h"
#include "lorq-core/transport_kind.h"

namespace lorq {

// Carries failures as plain values, so that a call returns its error instead of throwing it. A
// protocol failure is built by a named factory and holds its kind, two 64-bit numbers, a text and
// a token; the accessors read those same slots back under names that suit the kind. Since one slot
// serves many meanings, a reader must look at the kind before choosing an accessor. The result
// aliases pair this error with a return value or with nothing. Schema registry and transport
// selection failures are separate types, so they cannot be mixed up with wire errors.
enum class ProtocolErrorKind : std::uint8_t {
  UnsupportedWireFormat = 0,
  SourceTooShort = 1,
  DestinationTooShort = 2,
  InvalidMagic = 3,
  InvalidHeaderLength = 4,
  UnsupportedVersion = 5,
  UnknownMessageType = 6,
  UnknownEnumValue = 7,
  ReservedBits = 8,
  InvalidCombination = 9,
  ConnectionNotOpen = 10,
  ConnectionClosed = 11,
  SessionExists = 12,
  SessionUnknown = 13,
  SessionNotOpen = 14,
  OperationExists = 15,
  OperationUnknown = 16,
  InvalidRelationship = 17,
  InvalidTransition = 18,
  ReservedField = 19,
  PacketLengthMismatch = 20,
  FieldLengthMismatch = 21,
  LengthOverflow = 22,
  InvalidCapabilityBody = 23,
  InvalidCapabilityToken = 24,
  UnknownCapabilityToken = 25,
};

// One protocol failure: a kind and the payload that explains it. Field names and rule
// texts are static strings quoted where the error is raised; capability tokens are owned.
class ProtocolError {
 public:
  // A default error already has a real kind, UnsupportedWireFormat with zero numbers. It does not
  // mean "no error"; success is the value side of ProtocolResult or ProtocolStatus.
  ProtocolError() = default;

  static ProtocolError unsupported_wire_format(std::uint8_t byte);
  static ProtocolError source_too_short(std::uint64_t expected, std::uint64_t actual);
  static ProtocolError destination_too_short(std::uint64_t expected, std::uint64_t actual);
  static ProtocolError invalid_magic();
  static ProtocolError invalid_header_length(std::uint8_t byte);
  static ProtocolError unsupported_version(std::uint8_t byte);
  static ProtocolError unknown_message_type(std::uint8_t byte);
  static ProtocolError unknown_enum_value(std::string_view field, std::uint64_t value);
  static ProtocolError reserved_bits(std::uint64_t value, std::uint64_t mask);
  static ProtocolError invalid_combination(std::string_view rule);
  static ProtocolError connection_not_open();
  static ProtocolError connection_closed();
  static ProtocolError session_exists(std::uint32_t session_id);
  static ProtocolError session_unknown(std::uint32_t session_id);
  static ProtocolError session_not_open(std::uint32_t session_id);
  static ProtocolError operation_exists(std::uint64_t operation_id);
  static ProtocolError operation_unknown(std::uint64_t operation_id);
  static ProtocolError invalid_relationship(std::string_view rule);
  static ProtocolError invalid_transition(OperationState from, OperationState to);
  static ProtocolError reserved_field(std::string_view field);
  static ProtocolError packet_length_mismatch(std::uint64_t declared, std::uint64_t actual);
  static ProtocolError field_length_mismatch(std::string_view field, std::uint64_t declared,
                                             std::uint64_t actual);
  static ProtocolError length_overflow();
  static ProtocolError invalid_capability_body(std::string_view rule);
  static ProtocolError invalid_capability_token(std::string token);
  static ProtocolError unknown_capability_token(std::string token);

  ProtocolErrorKind kind() const { return kind_; }
  // The number is the enumerator's own, for example 8 for ReservedBits, so renumbering the enum
  // changes what callers of this see.
  std::uint8_t kind_code() const { return static_cast<std::uint8_t>(kind_); }

  // Payload, by what each kind carries.
  std::uint8_t byte() const { return static_cast<std::uint8_t>(first_); }
  // No accessor here checks the kind. expected(), declared() and value() all return the same first
  // number, so asking a ReservedBits error for expected() quietly yields its value.
  std::uint64_t expected() const { return first_; }
  std::uint64_t declared() const { return first_; }
  // Shares the second number with mask() and to(), so it means a length only for the kinds that
  // carry two lengths.
  std::uint64_t actual() const { return second_; }
  std::uint64_t value() const { return first_; }
  std::uint64_t mask() const { return second_; }
  // The cast keeps the low 32 bits. Nothing is lost for the session kinds, whose factories take a
  // 32-bit id, but an operation id read this way could be cut.
  std::uint32_t session_id() const { return static_cast<std::uint32_t>(first_); }
  std::uint64_t operation_id() const { return first_; }
  // The states are kept as numbers in the shared slots and cast back here, so from() and to() have
  // meaning only for InvalidTransition.
  OperationState from() const { return static_cast<OperationState>(first_); }
  OperationState to() const { return static_cast<OperationState>(second_); }
  // The field name or rule text of kinds 7, 9, 17, 19, 21 and 23.
  std::string_view text() const { return text_; }
  // The offending token of kinds 24 and 25.
  const std::string& token() const { return token_; }

  std::string to_string() const;

  // Compares every slot, not just the kind. The text is compared by its characters, so equal rule
  // sentences match even when they are stored at different addresses.
  bool operator==(const ProtocolError&) const = default;

 private:
  // Private, so outside code gets a payload into an error through the factories. Slots that a
  // factory does not pass stay zero or empty, which keeps equality free of leftover values.
  ProtocolError(ProtocolErrorKind kind, std::uint64_t first = 0, std::uint64_t second = 0,
                std::string_view text = {}, std::string token = {})
      : kind_(kind), first_(first), second_(second), text_(text), token_(std::move(token)) {}

  ProtocolErrorKind kind_ = ProtocolErrorKind::UnsupportedWireFormat;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  // A view that owns nothing: copying the error copies the pointer, not the characters. A text
  // built at run time would dangle once its string is gone, which is why tokens taken from input
  // go into token_ instead.
  std::string_view text_;
  std::string token_;
};

// ProtocolStatus is the form for checks with nothing to return; `return {};` from such a function
// is success.
template <class T>
using ProtocolResult = Expected<T, ProtocolError>;
using ProtocolStatus = Expected<void, ProtocolError>;

// A broken rule between fields, as the failure of any check that returns a result.
inline Unexpected<ProtocolError> invalid_combination(std::string_view rule) {
  return unexpected(ProtocolError::invalid_combination(rule));
}

// The registry uses Unknown when no version of a schema id is held, and VersionUnknown when the
// wanted version is missing. HashConflict is a held key offered with another identity or
// compatibility, Incompatible a binding whose compatibility does not fit, and UpdateRejected a
// compatibility above 2.
enum class SchemaRegistryError : std::uint8_t {
  Unknown = 0,
  VersionUnknown = 1,
  HashConflict = 2,
  Incompatible = 3,
  UpdateRejected = 4,
};

std::string_view to_string(SchemaRegistryError error);

// The failure of choosing a transport for a route.
struct TransportSelectionError {
  // Tells which other field counts: the evidence text for InvalidEvidence, the transport for
  // ForcedTransportUnavailable, neither for NoViableProvider.
  enum class Variant : std::uint8_t {
    InvalidEvidence = 0,
    ForcedTransportUnavailable = 1,
    NoViableProvider = 2,
  };

  static TransportSelectionError invalid_evidence(std::string text) {
    // The braces fill the members in declaration order, so reordering variant, evidence and
    // transport below means changing all three factories.
    return {Variant::InvalidEvidence, std::move(text), TransportKind::Unspecified};
  }
  static TransportSelectionError forced_transport_unavailable(TransportKind kind) {
    return {Variant::ForcedTransportUnavailable, {}, kind};
  }
  static TransportSelectionError no_viable_provider() {
    return {Variant::NoViableProvider, {}, TransportKind::Unspecified};
  }

  std::string to_string() const;
  bool operator==(const TransportSelectionError&) const = default;

  // The defaults match what no_viable_provider() builds, so a default-made error compares equal to
  // it.
  Variant variant = Variant::NoViableProvider;
  std::string evidence;
  TransportKind transport = TransportKind::Unspecified;
};

}  // namespace lorq
