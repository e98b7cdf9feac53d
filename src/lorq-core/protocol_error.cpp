/*
 * Builds protocol errors from typed arguments and turns them into readable text later. Each
 * factory stores a kind with up to two numbers, a field name or rule, or an owned token; to_string
 * then switches on the kind to know what those values mean. The two sides therefore have to agree:
 * the order in which a factory fills the numbers is the order in which the message prints them.
 * Schema registry and transport selection errors get their text here too, by switches of their
 * own.
 */
#include "lorq-core/protocol_error.h"

#include "lorq-core/format.h"

namespace lorq {

using K = ProtocolErrorKind;

// The byte is stored as a 64-bit number, so the message prints its value and not a character.
ProtocolError ProtocolError::unsupported_wire_format(std::uint8_t byte) {
  return {K::UnsupportedWireFormat, byte};
}
// The required size goes first and the size found second; to_string prints them as "expected at
// least" and "got" in that order.
ProtocolError ProtocolError::source_too_short(std::uint64_t expected, std::uint64_t actual) {
  return {K::SourceTooShort, expected, actual};
}
ProtocolError ProtocolError::destination_too_short(std::uint64_t expected, std::uint64_t actual) {
  return {K::DestinationTooShort, expected, actual};
}
ProtocolError ProtocolError::invalid_magic() { return {K::InvalidMagic}; }
ProtocolError ProtocolError::invalid_header_length(std::uint8_t byte) {
  return {K::InvalidHeaderLength, byte};
}
ProtocolError ProtocolError::unsupported_version(std::uint8_t byte) {
  return {K::UnsupportedVersion, byte};
}
ProtocolError ProtocolError::unknown_message_type(std::uint8_t byte) {
  return {K::UnknownMessageType, byte};
}
// The 0 only fills the place of the second number, so that the field name lands in the text slot.
ProtocolError ProtocolError::unknown_enum_value(std::string_view field, std::uint64_t value) {
  return {K::UnknownEnumValue, value, 0, field};
}
// The second number is the mask of permitted bits, not of the offending ones: a value of 8 against
// mask 7 fails because bit 3 is outside the mask.
ProtocolError ProtocolError::reserved_bits(std::uint64_t value, std::uint64_t mask) {
  return {K::ReservedBits, value, mask};
}
ProtocolError ProtocolError::invalid_combination(std::string_view rule) {
  return {K::InvalidCombination, 0, 0, rule};
}
ProtocolError ProtocolError::connection_not_open() { return {K::ConnectionNotOpen}; }
ProtocolError ProtocolError::connection_closed() { return {K::ConnectionClosed}; }
ProtocolError ProtocolError::session_exists(std::uint32_t id) { return {K::SessionExists, id}; }
ProtocolError ProtocolError::session_unknown(std::uint32_t id) { return {K::SessionUnknown, id}; }
ProtocolError ProtocolError::session_not_open(std::uint32_t id) { return {K::SessionNotOpen, id}; }
ProtocolError ProtocolError::operation_exists(std::uint64_t id) { return {K::OperationExists, id}; }
ProtocolError ProtocolError::operation_unknown(std::uint64_t id) {
  return {K::OperationUnknown, id};
}
// Carries a fixed sentence about the broken rule and no ids; the operation table uses it for zero
// ids and session mismatches.
ProtocolError ProtocolError::invalid_relationship(std::string_view rule) {
  return {K::InvalidRelationship, 0, 0, rule};
}
// Both states are kept as plain numbers in the slots other kinds use for sizes or ids, and are
// read back through from() and to() for the message.
ProtocolError ProtocolError::invalid_transition(OperationState from, OperationState to) {
  return {K::InvalidTransition, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to)};
}
ProtocolError ProtocolError::reserved_field(std::string_view field) {
  return {K::ReservedField, 0, 0, field};
}
ProtocolError ProtocolError::packet_length_mismatch(std::uint64_t declared, std::uint64_t actual) {
  return {K::PacketLengthMismatch, declared, actual};
}
// The one factory that fills both numbers and the text, because the message names the field as
// well as the two lengths.
ProtocolError ProtocolError::field_length_mismatch(std::string_view field, std::uint64_t declared,
                                                   std::uint64_t actual) {
  return {K::FieldLengthMismatch, declared, actual, field};
}
ProtocolError ProtocolError::length_overflow() { return {K::LengthOverflow}; }
ProtocolError ProtocolError::invalid_capability_body(std::string_view rule) {
  return {K::InvalidCapabilityBody, 0, 0, rule};
}
// Takes the token by value and moves it in, so the error owns its text and does not depend on the
// caller's buffer. The empty braces skip the text slot.
ProtocolError ProtocolError::invalid_capability_token(std::string token) {
  return {K::InvalidCapabilityToken, 0, 0, {}, std::move(token)};
}
ProtocolError ProtocolError::unknown_capability_token(std::string token) {
  return {K::UnknownCapabilityToken, 0, 0, {}, std::move(token)};
}

// Reads only the slots that the kind's factory filled. The switch has no default, so a kind added
// without a case here yields an empty string.
std::string ProtocolError::to_string() const {
  std::string out;
  switch (kind_) {
    case K::UnsupportedWireFormat:
      out = "unsupported wire format: ";
      append_decimal(out, first_);
      break;
    // Both kinds store the same two numbers and differ only in the opening words, so they share
    // the code that appends them.
    case K::SourceTooShort:
    case K::DestinationTooShort:
      out = kind_ == K::SourceTooShort ? "source is too short: expected at least "
                                       : "destination is too short: expected at least ";
      append_decimal(out, first_);
      out += " bytes, got ";
      append_decimal(out, second_);
      break;
    case K::InvalidMagic: out = "invalid packet magic"; break;
    case K::InvalidHeaderLength:
      out = "invalid header length: ";
      append_decimal(out, first_);
      break;
    case K::UnsupportedVersion:
      out = "unsupported version major: ";
      append_decimal(out, first_);
      break;
    case K::UnknownMessageType:
      out = "unknown message type: ";
      append_hex(out, first_, 2);
      break;
    case K::UnknownEnumValue:
      out = "unknown ";
      out += text_;
      out += " value: ";
      append_hex(out, first_);
      break;
    // Prints value and mask in hexadecimal, where single bits are easier to compare than in
    // decimal.
    case K::ReservedBits:
      out = "reserved bits are set: value ";
      append_hex(out, first_);
      out += ", allowed mask ";
      append_hex(out, second_);
      break;
    case K::InvalidCombination:
      out = "invalid protocol combination: ";
      out += text_;
      break;
    case K::ConnectionNotOpen: out = "connection is not open"; break;
    case K::ConnectionClosed: out = "connection is already closed"; break;
    case K::SessionExists:
    case K::SessionUnknown:
    case K::SessionNotOpen:
      // The last arm needs no test of its own: the case labels leave only SessionNotOpen.
      out = kind_ == K::SessionExists    ? "session already exists: "
            : kind_ == K::SessionUnknown ? "session is unknown: "
                                         : "session is not open: ";
      append_decimal(out, first_);
      break;
    case K::OperationExists:
    case K::OperationUnknown:
      out = kind_ == K::OperationExists ? "operation already exists: " : "operation is unknown: ";
      append_decimal(out, first_);
      break;
    case K::InvalidRelationship:
      out = "invalid operation relationship: ";
      out += text_;
      break;
    case K::InvalidTransition:
      out = "invalid operation transition from ";
      // Names replace the stored numbers. A scheduling update to a finished operation reads "from
      // Completed to Completed", because that caller passes the current state twice.
      out += operation_state_name(from());
      out += " to ";
      out += operation_state_name(to());
      break;
    case K::ReservedField:
      out = "reserved field is non-zero: ";
      out += text_;
      break;
    case K::PacketLengthMismatch:
      out = "declared packet length does not match actual length: declared ";
      append_decimal(out, first_);
      out += ", actual ";
      append_decimal(out, second_);
      break;
    // The field name is printed before the numbers, although it is the last argument in the stored
    // order.
    case K::FieldLengthMismatch:
      out = "declared field length does not match actual length for ";
      out += text_;
      out += ": declared ";
      append_decimal(out, first_);
      out += ", actual ";
      append_decimal(out, second_);
      break;
    case K::LengthOverflow: out = "message length overflow"; break;
    case K::InvalidCapabilityBody:
      out = "invalid capability token body: ";
      out += text_;
      break;
    // Quotes the owned token, unlike the body error above, which has only a rule to show.
    case K::InvalidCapabilityToken:
      out = "invalid capability token: ";
      out += token_;
      break;
    case K::UnknownCapabilityToken:
      out = "unknown capability token: ";
      out += token_;
      break;
  }
  return out;
}

// Returns string literals, so the view stays valid for the whole run of the program.
std::string_view to_string(SchemaRegistryError error) {
  switch (error) {
    case SchemaRegistryError::Unknown: return "Unknown";
    case SchemaRegistryError::VersionUnknown: return "VersionUnknown";
    case SchemaRegistryError::HashConflict: return "HashConflict";
    case SchemaRegistryError::Incompatible: return "Incompatible";
    case SchemaRegistryError::UpdateRejected: return "UpdateRejected";
  }
  // Reached only by a value outside the enumeration; the text is then the same as for the Unknown
  // member.
  return "Unknown";
}

// The variant decides which member is read: evidence for InvalidEvidence, transport for
// ForcedTransportUnavailable, and neither for NoViableProvider.
std::string TransportSelectionError::to_string() const {
  switch (variant) {
    case Variant::InvalidEvidence: return "invalid transport selection evidence: " + evidence;
    case Variant::ForcedTransportUnavailable:
      // The lorq:: prefix is needed because this member function hides the free to_string
      // functions. The std::string around the result gives the literal in front something it can
      // be joined to.
      return "forced transport is not available: " + std::string(lorq::to_string(transport));
    case Variant::NoViableProvider:
      return "no viable transport provider after applying policy and remote support";
  }
  // A variant outside the three cases gives an empty string.
  return {};
}

}  // namespace lorq
