/*
 * Builds the GnuTLS credentials of a client or a server and prepares the TLS session that uses
 * them. The two make functions take DER bytes and return shared, read-only objects whose
 * destructors free the credentials. init_tls_session later ties such credentials to one
 * connection; GnuTLS keeps only a pointer to them, so they must outlive the session. After a
 * handshake fails, the last two functions turn the verification status or the alert into text.
 */
#include "lorq-transport-quic/tls_setup.h"

#include <arpa/inet.h>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <memory>
#include <vector>

#include "lorq-core/format.h"
#include "lorq-transport-quic/quic_link.h"

namespace lorq::quic {

namespace {

// TLS 1.3 only (RFC 9001), with the ciphers and groups ngtcp2's GnuTLS helper supports.
constexpr char tls_priority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

IoError tls_error(int rv) { return IoError{IoErrorKind::Other, gnutls_strerror(rv)}; }

// Borrows the bytes without copying, so the vector must outlive the datum. The const_cast is
// needed because gnutls_datum_t has a non-const pointer even for input.
gnutls_datum_t datum_of(const ByteVector& bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

bool is_ip_literal(const std::string& name) {
  std::array<std::uint8_t, 16> scratch{};
  return inet_pton(AF_INET, name.c_str(), scratch.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), scratch.data()) == 1;
}

}  // namespace

Expected<std::shared_ptr<const ClientCrypto>, IoError> make_client_crypto(
    std::string server_name, const std::vector<ByteVector>& trust_anchors) {
  auto crypto = std::make_shared<ClientCrypto>();
  crypto->server_name = std::move(server_name);
  int rv = gnutls_certificate_allocate_credentials(&crypto->credentials);
  if (rv < 0) return unexpected(tls_error(rv));
  for (const ByteVector& der : trust_anchors) {
    const gnutls_datum_t datum = datum_of(der);
    // Returns the number of certificates added, or a negative error. A count of 0 is therefore no
    // GnuTLS error, and is turned into one below.
    rv = gnutls_certificate_set_x509_trust_mem(crypto->credentials, &datum, GNUTLS_X509_FMT_DER);
    if (rv < 0) return unexpected(tls_error(rv));
    if (rv == 0) return unexpected(tls_error(GNUTLS_E_NO_CERTIFICATE_FOUND));
  }
  return std::shared_ptr<const ClientCrypto>(std::move(crypto));
}

Expected<std::shared_ptr<const ServerCrypto>, IoError> make_server_crypto(
    const std::vector<ByteVector>& certificate_chain, const ByteVector& private_key_pkcs8_der) {
  if (certificate_chain.empty()) return unexpected(tls_error(GNUTLS_E_NO_CERTIFICATE_FOUND));
  auto crypto = std::make_shared<ServerCrypto>();
  int rv = gnutls_certificate_allocate_credentials(&crypto->credentials);
  if (rv < 0) return unexpected(tls_error(rv));

  // Null entries tell release() what was never initialised: if the import fails at index 1 of 3,
  // it frees 0 and 1 and skips 2.
  std::vector<gnutls_x509_crt_t> chain(certificate_chain.size(), nullptr);
  gnutls_x509_privkey_t key = nullptr;
  auto release = [&] {
    for (auto crt : chain)
      if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const gnutls_datum_t datum = datum_of(certificate_chain[i]);
    rv = gnutls_x509_crt_init(&chain[i]);
    if (rv >= 0) rv = gnutls_x509_crt_import(chain[i], &datum, GNUTLS_X509_FMT_DER);
    if (rv < 0) {
      release();
      return unexpected(tls_error(rv));
    }
  }
  const gnutls_datum_t key_datum = datum_of(private_key_pkcs8_der);
  rv = gnutls_x509_privkey_init(&key);
  // Each step runs only if the one before succeeded, so rv keeps the first error for the single
  // check after release().
  if (rv >= 0)
    rv = gnutls_x509_privkey_import_pkcs8(key, &key_datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rv >= 0)
    rv = gnutls_certificate_set_x509_key(crypto->credentials, chain.data(), static_cast<int>(chain.size()), key);
  // Needed on success too, because the credentials hold their own copies of the chain and key.
  release();
  if (rv < 0) return unexpected(tls_error(rv));
  return std::shared_ptr<const ServerCrypto>(std::move(crypto));
}

namespace detail {

Expected<void, IoError> init_tls_session(gnutls_session_t& tls, bool client,
                                         gnutls_certificate_credentials_t credentials,
                                         ngtcp2_crypto_conn_ref* conn_ref, const std::string& server_name) {
  // QUIC does not use TLS's EndOfEarlyData message, hence the extra flag.
  int rv = gnutls_init(&tls, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) {
    // Null tells the caller there is no session to free. Later failures leave the session in tls,
    // and freeing it is up to the caller.
    tls = nullptr;
    return unexpected(tls_error(rv));
  }
  rv = gnutls_priority_set_direct(tls, tls_priority, nullptr);
  if (rv < 0) return unexpected(tls_error(rv));
  rv = client ? ngtcp2_crypto_gnutls_configure_client_session(tls)
              : ngtcp2_crypto_gnutls_configure_server_session(tls);
  // The ngtcp2 helpers do not return GnuTLS codes, so gnutls_strerror has nothing to translate
  // here.
  if (rv != 0) return unexpected(IoError{IoErrorKind::Other, "QUIC TLS session setup failed"});
  // The ngtcp2 callbacks find their connection through this pointer, so conn_ref must stay valid
  // as long as the session runs.
  gnutls_session_set_ptr(tls, conn_ref);
  rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials);
  if (rv < 0) return unexpected(tls_error(rv));
  if (!client) {
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_IGNORE);
    return {};
  }
  // RFC 6066: no SNI for an IP literal; the certificate's IP address SAN is verified instead.
  if (!is_ip_literal(server_name)) {
    rv = gnutls_server_name_set(tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rv < 0) return unexpected(tls_error(rv));
  }
  // GnuTLS stores this pointer, not a copy: the caller's string must stay alive and unchanged
  // until the handshake has verified the certificate.
  gnutls_session_set_verify_cert(tls, server_name.c_str(), 0);
  return {};
}

std::string tls_verify_failure(gnutls_session_t tls) {
  const unsigned status = gnutls_session_get_verify_cert_status(tls);
  if (status == 0) return {};
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) return {};
  // GnuTLS allocated the text, so it is copied by length before being freed.
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

std::string tls_alert_name(unsigned alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  // The name is null for a number GnuTLS does not know; 200, for instance, comes back as "200".
  if (name) return name;
  std::string out;
  append_decimal(out, alert);
  return out;
}

}  // namespace detail
}  // namespace lorq::quic
