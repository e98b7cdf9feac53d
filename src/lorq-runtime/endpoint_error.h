// The failure of an endpoint text or of the transport security settings that go with it. The
// provider endpoint parser raises InvalidUri, Fragment, ProviderScheme and EmptyLocator; the
// other variants complete the vocabulary of application endpoints and security settings.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lorq {

class EndpointError {
 public:
  struct InvalidUri {
    bool operator==(const InvalidUri&) const = default;
  };
  struct ApplicationScheme {
    std::string scheme;
    bool operator==(const ApplicationScheme&) const = default;
  };
  struct ApplicationCredentials {
    bool operator==(const ApplicationCredentials&) const = default;
  };
  struct Fragment {
    bool operator==(const Fragment&) const = default;
  };
  struct ProviderScheme {
    bool operator==(const ProviderScheme&) const = default;
  };
  struct EmptyLocator {
    bool operator==(const EmptyLocator&) const = default;
  };
  struct EmptyServerName {
    bool operator==(const EmptyServerName&) const = default;
  };
  struct EmptyTrustedCertificate {
    bool operator==(const EmptyTrustedCertificate&) const = default;
  };
  struct EmptyCertificate {
    bool operator==(const EmptyCertificate&) const = default;
  };
  struct EmptyPrivateKey {
    bool operator==(const EmptyPrivateKey&) const = default;
  };

  // In declared order: index() is the variant number.
  using Variant = std::variant<InvalidUri, ApplicationScheme, ApplicationCredentials, Fragment,
                               ProviderScheme, EmptyLocator, EmptyServerName, EmptyTrustedCertificate,
                               EmptyCertificate, EmptyPrivateKey>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, EndpointError>)
  EndpointError(V&& value) : value_(std::forward<V>(value)) {}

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

  bool operator==(const EndpointError&) const = default;

 private:
  Variant value_;
};

}  // namespace lorq
