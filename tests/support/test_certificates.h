// Throwaway TLS material for tests, made at run time: no key is ever committed.
#pragma once

#include <string>

#include "lorq-core/bytes.h"

namespace lorq::test {

struct TestCertificate {
  ByteVector certificate_der;
  ByteVector private_key_pkcs8_der;
};

// A fresh self-signed end-entity certificate (basic constraints CA:FALSE, server
// authentication) with the DNS subject alternative name `dns_name` and the IP subject
// alternative name `ip` (IPv4 or IPv6 text), and its unencrypted PKCS#8 DER key (ECDSA P-256).
// Aborts when GnuTLS fails.
TestCertificate make_test_certificate(const std::string& dns_name = "localhost",
                                      const std::string& ip = "127.0.0.1");

}  // namespace lorq::test
