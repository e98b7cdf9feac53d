/*
 * Builds a key pair and a self-signed certificate in memory with GnuTLS and returns both as DER
 * bytes. GnuTLS return codes go through check, which ends the process on failure, so no error path
 * has to release half-built objects. The certificate fields are filled in before signing, because
 * the signature covers them. Each export lands in a buffer GnuTLS allocates, which take turns into
 * an owned vector.
 */
#include "support/test_certificates.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace lorq::test {

namespace {

// GnuTLS reports errors as negative codes, so zero and positive values pass.
void check(int rv, const char* what) {
  if (rv < 0) {
    std::fprintf(stderr, "test certificate: %s: %s\n", what, gnutls_strerror(rv));
    std::abort();
  }
}

// The datum must own memory allocated by GnuTLS; its bytes are copied before they are freed.
ByteVector take(gnutls_datum_t& datum) {
  ByteVector out(datum.data, datum.data + datum.size);
  gnutls_free(datum.data);
  return out;
}

}  // namespace

TestCertificate make_test_certificate(const std::string& dns_name, const std::string& ip) {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "key init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generation");

  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "certificate init");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  std::array<unsigned char, 16> serial{};
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial");
  serial[0] &= 0x7f;  // a positive serial number
  check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
  const std::time_t now = std::time(nullptr);
  // Starting an hour back tolerates a peer whose clock runs slightly behind.
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation time");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600), "expiration time");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, dns_name.data(),
                                      static_cast<unsigned>(dns_name.size())),
        "common name");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name.data(),
                                             static_cast<unsigned>(dns_name.size()), GNUTLS_FSAN_APPEND),
        "DNS name");
  std::array<unsigned char, 16> address{};
  const bool v6 = ip.find(':') != std::string::npos;
  // inet_pton returns 0 for malformed text, which check would let through, hence the explicit
  // negative code.
  if (inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), address.data()) != 1) check(GNUTLS_E_INVALID_REQUEST, "IP text");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, address.data(), v6 ? 16 : 4,
                                             GNUTLS_FSAN_APPEND),
        "IP address");
  check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "basic constraints");
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
  check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "key purpose");
  check(gnutls_x509_crt_set_key(crt, key), "public key");
  // Passing crt as its own issuer makes it self-signed.
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "signature");

  TestCertificate out;
  gnutls_datum_t datum{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &datum), "certificate export");
  out.certificate_der = take(datum);
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &datum),
        "key export");
  out.private_key_pkcs8_der = take(datum);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

}  // namespace lorq::test
