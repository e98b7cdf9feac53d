#include "lorq-runtime/endpoint_error.h"

namespace lorq {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string EndpointError::to_string() const {
  using E = EndpointError;
  return std::visit(
      Overload{
          [](const E::InvalidUri&) { return std::string("endpoint is not a valid absolute URI"); },
          [](const E::ApplicationScheme& e) {
            std::string out = "application endpoint must use lorq:// or lorqs://, not ";
            out += e.scheme;
            out += "://";
            return out;
          },
          [](const E::ApplicationCredentials&) {
            return std::string("application endpoint credentials are not allowed");
          },
          [](const E::Fragment&) { return std::string("endpoint fragments are not allowed"); },
          [](const E::ProviderScheme&) {
            return std::string(
                "provider endpoint must use tcp://, quic://, unix://, npipe://, ws://, or wss://");
          },
          [](const E::EmptyLocator&) { return std::string("provider endpoint locator is empty"); },
          [](const E::EmptyServerName&) {
            return std::string("client transport security server_name must not be empty");
          },
          [](const E::EmptyTrustedCertificate&) {
            return std::string("client transport security trusted_certificate_der must not be empty");
          },
          [](const E::EmptyCertificate&) {
            return std::string("server transport security certificate_der must not be empty");
          },
          [](const E::EmptyPrivateKey&) {
            return std::string("server transport security private_key_pkcs8_der must not be empty");
          },
      },
      value_);
}

}  // namespace lorq
