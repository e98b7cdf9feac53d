// The GnuTLS side of the QUIC layer: the credentials of both roles and the TLS session of one
// connection.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <string>

#include "lorq-core/expected.h"
#include "lorq-runtime/transport.h"

namespace lorq::quic {

struct ClientCrypto {
  gnutls_certificate_credentials_t credentials = nullptr;
  std::string server_name;

  ClientCrypto() = default;
  ClientCrypto(const ClientCrypto&) = delete;
  ClientCrypto& operator=(const ClientCrypto&) = delete;
  ~ClientCrypto() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

struct ServerCrypto {
  gnutls_certificate_credentials_t credentials = nullptr;

  ServerCrypto() = default;
  ServerCrypto(const ServerCrypto&) = delete;
  ServerCrypto& operator=(const ServerCrypto&) = delete;
  ~ServerCrypto() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

namespace detail {

// A TLS 1.3 session for QUIC in `tls` (null when its creation failed), bound to the connection
// behind `conn_ref` and to `credentials`. A client session asks for `server_name` and verifies
// it (an IP literal is sent as no SNI and checked against the certificate's IP address name); a
// server session asks for no client certificate.
Expected<void, IoError> init_tls_session(gnutls_session_t& tls, bool client,
                                         gnutls_certificate_credentials_t credentials,
                                         ngtcp2_crypto_conn_ref* conn_ref, const std::string& server_name);

// Why the peer's certificate was refused, or empty when it was not.
std::string tls_verify_failure(gnutls_session_t tls);

// The name of a TLS alert, or its number.
std::string tls_alert_name(unsigned alert);

}  // namespace detail
}  // namespace lorq::quic
