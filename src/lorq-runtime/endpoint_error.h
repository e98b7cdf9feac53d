// The failure of an endpoint text or of the transport security settings that go with it. The
// provider endpoint parser raises InvalidUri, Fragment, ProviderScheme and EmptyLocator; the
// other variants complete the vocabulary of application endpoints and security settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace lorq {

class EndpointError {
 public:
  // The variants, in declared order; index() is the variant number.
  enum class Kind : std::uint8_t {
    InvalidUri = 0,
    ApplicationScheme = 1,
    ApplicationCredentials = 2,
    Fragment = 3,
    ProviderScheme = 4,
    EmptyLocator = 5,
    EmptyServerName = 6,
    EmptyTrustedCertificate = 7,
    EmptyCertificate = 8,
    EmptyPrivateKey = 9,
  };

  // One tag per variant, so that an error is written EndpointError::Fragment{}.
  struct InvalidUri {};
  struct ApplicationScheme {
    std::string scheme;
  };
  struct ApplicationCredentials {};
  struct Fragment {};
  struct ProviderScheme {};
  struct EmptyLocator {};
  struct EmptyServerName {};
  struct EmptyTrustedCertificate {};
  struct EmptyCertificate {};
  struct EmptyPrivateKey {};

  EndpointError(InvalidUri) : kind_(Kind::InvalidUri) {}
  EndpointError(ApplicationScheme v) : kind_(Kind::ApplicationScheme), scheme_(std::move(v.scheme)) {}
  EndpointError(ApplicationCredentials) : kind_(Kind::ApplicationCredentials) {}
  EndpointError(Fragment) : kind_(Kind::Fragment) {}
  EndpointError(ProviderScheme) : kind_(Kind::ProviderScheme) {}
  EndpointError(EmptyLocator) : kind_(Kind::EmptyLocator) {}
  EndpointError(EmptyServerName) : kind_(Kind::EmptyServerName) {}
  EndpointError(EmptyTrustedCertificate) : kind_(Kind::EmptyTrustedCertificate) {}
  EndpointError(EmptyCertificate) : kind_(Kind::EmptyCertificate) {}
  EndpointError(EmptyPrivateKey) : kind_(Kind::EmptyPrivateKey) {}

  Kind kind() const { return kind_; }
  std::size_t index() const { return static_cast<std::size_t>(kind_); }
  // The scheme an ApplicationScheme error names; empty for the other variants.
  const std::string& scheme() const { return scheme_; }

  std::string to_string() const;

  bool operator==(const EndpointError&) const = default;

 private:
  // A kind and a text rather than a std::variant: g++ 12 raises false maybe-uninitialized
  // warnings for a variant with a string nested inside RuntimeError's variant.
  Kind kind_;
  std::string scheme_;
};

}  // namespace lorq
