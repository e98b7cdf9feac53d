// The record codec engine. Every wire record is a plain struct plus one declaration:
//
//   struct SessionCloseCodec {
//     using Record = SessionClose;
//     static constexpr auto layout = codec::layout<SessionClose, 24>(
//         codec::field(0, &SessionClose::close_reason),
//         codec::reserved(3, &SessionClose::reserved0), ...);
//     static constexpr auto decode_checks = codec::checks(
//         codec::zero(&SessionClose::reserved0, "session_close.reserved0"), ...);
//     static constexpr auto encode_checks = codec::checks();
//     // Only for records with a variable part:
//     static constexpr auto length = codec::length(&Progress::body_bytes, "progress.body_bytes");
//   };
//
// The layout is checked at compile time to be in offset order, without gaps or overlaps, and
// to add up to the record size. Checks run in the order they are listed; the first failure
// ends the call. The decode and encode forms below are written once for every record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "lorq-core/bytes.h"
#include "lorq-core/protocol_error.h"

namespace lorq::codec {

template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};

template <class T>
concept Unsigned = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                   std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

template <class T>
concept FieldType = Unsigned<T> || is_byte_array<T>::value;

template <FieldType T>
constexpr std::size_t width_of() {
  if constexpr (Unsigned<T>) {
    return sizeof(T);
  } else {
    return std::tuple_size_v<T>;
  }
}

// One field of a record: where it lives on the wire and which member holds it.
template <class R, FieldType T>
struct Field {
  T R::*member;
  std::size_t offset;
  bool is_reserved;  // written as zero by every encoder

  static constexpr std::size_t width = width_of<T>();

  constexpr void load(R& record, const std::uint8_t* base) const {
    if constexpr (Unsigned<T>) {
      record.*member = load_le<T>(base + offset);
    } else {
      for (std::size_t i = 0; i < width; ++i) (record.*member)[i] = base[offset + i];
    }
  }

  constexpr void store(const R& record, std::uint8_t* base) const {
    if constexpr (Unsigned<T>) {
      store_le<T>(base + offset, is_reserved ? T{0} : record.*member);
    } else {
      for (std::size_t i = 0; i < width; ++i)
        base[offset + i] = is_reserved ? std::uint8_t{0} : (record.*member)[i];
    }
  }
};

template <class R, FieldType T>
constexpr Field<R, T> field(std::size_t offset, T R::*member) {
  return {member, offset, false};
}

template <class R, FieldType T>
constexpr Field<R, T> reserved(std::size_t offset, T R::*member) {
  return {member, offset, true};
}

template <class R, std::size_t Size, class... Fields>
struct Layout {
  using Record = R;
  static constexpr std::size_t size = Size;
  std::tuple<Fields...> fields;

  // True when the fields follow each other from offset 0 to the record size.
  constexpr bool contiguous() const {
    std::size_t next = 0;
    bool ok = true;
    std::apply([&](const auto&... f) { ((ok = ok && f.offset == next, next += f.width), ...); },
               fields);
    return ok && next == Size;
  }

  constexpr void load(R& record, const std::uint8_t* base) const {
    std::apply([&](const auto&... f) { (f.load(record, base), ...); }, fields);
  }

  constexpr void store(const R& record, std::uint8_t* base) const {
    std::apply([&](const auto&... f) { (f.store(record, base), ...); }, fields);
  }
};

template <class R, std::size_t Size, class... Fields>
constexpr Layout<R, Size, Fields...> layout(Fields... fields) {
  return {std::tuple<Fields...>{fields...}};
}

// ---- checks ---------------------------------------------------------------------------------

// A reserved field that must be zero: ReservedField with its full name.
template <class R, FieldType T>
struct Zero {
  T R::*member;
  std::string_view name;
  constexpr ProtocolStatus operator()(const R& record) const {
    if constexpr (Unsigned<T>) {
      if (record.*member != 0) return unexpected(ProtocolError::reserved_field(name));
    } else {
      for (auto b : record.*member)
        if (b != 0) return unexpected(ProtocolError::reserved_field(name));
    }
    return {};
  }
};

// A flag field whose bits above a low-bit mask must be clear: ReservedBits (value, mask).
template <class R, Unsigned T>
struct Mask {
  T R::*member;
  std::uint64_t mask;
  constexpr ProtocolStatus operator()(const R& record) const {
    if (record.*member > mask) return unexpected(ProtocolError::reserved_bits(record.*member, mask));
    return {};
  }
};

// An enumeration whose highest value is `max`: UnknownEnumValue (bare field name, value).
template <class R, Unsigned T>
struct EnumMax {
  T R::*member;
  std::string_view name;
  std::uint64_t max;
  constexpr ProtocolStatus operator()(const R& record) const {
    if (record.*member > max) return unexpected(ProtocolError::unknown_enum_value(name, record.*member));
    return {};
  }
};

// Any further rule, written as a function of the record.
template <class R>
struct Rule {
  ProtocolStatus (*check)(const R&);
  constexpr ProtocolStatus operator()(const R& record) const { return check(record); }
};

template <class R, FieldType T>
constexpr Zero<R, T> zero(T R::*member, std::string_view name) {
  return {member, name};
}
template <class R, Unsigned T>
constexpr Mask<R, T> mask(T R::*member, std::uint64_t mask) {
  return {member, mask};
}
template <class R, Unsigned T>
constexpr EnumMax<R, T> enum_max(T R::*member, std::string_view name, std::uint64_t max) {
  return {member, name, max};
}
template <class R>
constexpr Rule<R> rule(ProtocolStatus (*check)(const R&)) {
  return {check};
}

template <class... Checks>
struct CheckList {
  std::tuple<Checks...> items;

  template <class R>
  constexpr ProtocolStatus run(const R& record) const {
    ProtocolStatus status;
    std::apply(
        [&](const auto&... check) {
          // Short-circuits: later checks run only while every earlier one passed. Only a
          // failure is kept; a pass leaves `status` as it is.
          (void)([&] {
            ProtocolStatus one = check(record);
            if (one) return true;
            status = std::move(one);
            return false;
          }() && ...);
        },
        items);
    return status;
  }
};

template <class... Checks>
constexpr CheckList<Checks...> checks(Checks... items) {
  return {std::tuple<Checks...>{items...}};
}

// The length field that declares a record's variable part, with its name in errors.
template <class R, Unsigned T>
struct LengthField {
  T R::*member;
  std::string_view name;
};

template <class R, Unsigned T>
constexpr LengthField<R, T> length(T R::*member, std::string_view name) {
  return {member, name};
}

// ---- the generic forms ----------------------------------------------------------------------

template <class C>
concept RecordCodec = requires {
  typename C::Record;
  C::layout;
  C::decode_checks;
  C::encode_checks;
};

template <class C>
concept VariableCodec = RecordCodec<C> && requires { C::length; };

template <RecordCodec C>
inline constexpr std::size_t record_size = std::remove_cvref_t<decltype(C::layout)>::size;

template <RecordCodec C>
using Encoded = std::array<std::uint8_t, record_size<C>>;

// A decoded record and the bytes that followed it.
template <class R>
struct View {
  R record;
  Bytes trailing;
};

// Reads the record from the first record-size bytes without running any check.
template <RecordCodec C>
constexpr typename C::Record load_unchecked(const std::uint8_t* base) {
  static_assert(C::layout.contiguous(), "record layout must be contiguous and fill the record");
  typename C::Record record{};
  C::layout.load(record, base);
  return record;
}

// Fixed part: longer input is accepted; a length field is decoded but not compared.
template <RecordCodec C>
ProtocolResult<typename C::Record> decode_fixed(Bytes input) {
  constexpr auto size = record_size<C>;
  if (input.size() < size) return unexpected(ProtocolError::source_too_short(size, input.size()));
  auto record = load_unchecked<C>(input.data());
  LORQ_TRY(C::decode_checks.run(record));
  return record;
}

// View form: the record's checks, then its length field against the trailing bytes.
template <VariableCodec C>
ProtocolResult<View<typename C::Record>> decode_view(Bytes input) {
  constexpr auto size = record_size<C>;
  LORQ_TRY_ASSIGN(auto record, decode_fixed<C>(input));
  const std::uint64_t declared = record.*(C::length.member);
  const std::uint64_t actual = input.size() - size;
  if (declared != actual)
    return unexpected(ProtocolError::field_length_mismatch(C::length.name, declared, actual));
  return View<typename C::Record>{record, input.subspan(size)};
}

template <RecordCodec C>
ProtocolResult<Encoded<C>> encode(const typename C::Record& record) {
  static_assert(C::layout.contiguous(), "record layout must be contiguous and fill the record");
  LORQ_TRY(C::encode_checks.run(record));
  Encoded<C> out{};
  C::layout.store(record, out.data());
  return out;
}

// Into a caller's buffer: a short buffer is refused before any other check.
template <RecordCodec C>
ProtocolStatus encode_into(const typename C::Record& record, MutBytes destination) {
  static_assert(C::layout.contiguous(), "record layout must be contiguous and fill the record");
  constexpr auto size = record_size<C>;
  if (destination.size() < size)
    return unexpected(ProtocolError::destination_too_short(size, destination.size()));
  LORQ_TRY(C::encode_checks.run(record));
  C::layout.store(record, destination.data());
  return {};
}

// The record followed by its variable part, whose length must match the length field first.
template <VariableCodec C>
ProtocolResult<ByteVector> encode_with(const typename C::Record& record, Bytes variable) {
  const std::uint64_t declared = record.*(C::length.member);
  if (declared != variable.size())
    return unexpected(ProtocolError::field_length_mismatch(C::length.name, declared, variable.size()));
  LORQ_TRY_ASSIGN(auto fixed, encode<C>(record));
  ByteVector out;
  out.reserve(fixed.size() + variable.size());
  out.insert(out.end(), fixed.begin(), fixed.end());
  out.insert(out.end(), variable.begin(), variable.end());
  return out;
}

}  // namespace lorq::codec
