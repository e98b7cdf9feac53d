// Writes a throwaway certificate for 127.0.0.1 and localhost and its PKCS#8 key as DER files,
// certificate.der and key.der, into the directory given: the TLS material of the abi hosts,
// which see only lorq.h and liblorq.so.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/test_certificates.h"

namespace {

bool write_file(const std::filesystem::path& path, const lorq::ByteVector& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory(argv[1]);
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  const auto material = lorq::test::make_test_certificate("localhost", "127.0.0.1");
  if (!write_file(directory / "certificate.der", material.certificate_der) ||
      !write_file(directory / "key.der", material.private_key_pkcs8_der)) {
    std::fprintf(stderr, "cannot write the certificate files into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
