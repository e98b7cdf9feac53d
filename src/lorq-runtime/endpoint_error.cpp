/*
 * Turns the kind of an endpoint error into its English sentence. The sentences are fixed text
 * except for the scheme error, which adds the stored scheme.
 */
#include "lorq-runtime/endpoint_error.h"

#include "lorq-core/invariant.h"

namespace lorq {

std::string EndpointError::to_string() const {
  switch (kind_) {
    case Kind::InvalidUri: return "endpoint is not a valid absolute URI";
    case Kind::ApplicationScheme: {
      std::string out = "application endpoint must use lorq:// or lorqs://, not ";
      out += scheme_;
      out += "://";
      return out;
    }
    case Kind::ApplicationCredentials: return "application endpoint credentials are not allowed";
    case Kind::Fragment: return "endpoint fragments are not allowed";
    case Kind::ProviderScheme:
      return "provider endpoint must use tcp://, quic://, unix://, npipe://, ws://, or wss://";
    case Kind::EmptyLocator: return "provider endpoint locator is empty";
    case Kind::EmptyServerName: return "client transport security server_name must not be empty";
    case Kind::EmptyTrustedCertificate:
      return "client transport security trusted_certificate_der must not be empty";
    case Kind::EmptyCertificate: return "server transport security certificate_der must not be empty";
    case Kind::EmptyPrivateKey: return "server transport security private_key_pkcs8_der must not be empty";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  fatal("endpoint error kind out of range");
}

}  // namespace lorq
