// Writes the seed corpora of the fuzz targets: valid encodings of every record family.
//   fuzz_seeds DIR   writes DIR/<target>/<n> files
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lorq-core/header.h"

namespace {

namespace fs = std::filesystem;

struct SeedWriter {
  fs::path dir;
  int count = 0;
  void add(const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(dir / std::to_string(count++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

SeedWriter writer(const fs::path& root, const char* target) {
  fs::create_directories(root / target);
  return {root / target};
}

std::vector<std::uint8_t> packet(lorq::MessageType type, std::size_t meta, std::size_t body) {
  auto header = lorq::PacketHeader::make(type, 1, 2);
  header.meta_len = static_cast<std::uint32_t>(meta);
  header.body_len = static_cast<std::uint32_t>(body);
  auto bytes = *header.encode();
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  out.resize(out.size() + meta + body);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];

  auto header = writer(root, "fuzz_header");
  header.add(packet(lorq::MessageType::ClientHello, 64, 0));
  header.add(packet(lorq::MessageType::FrameSubmit, 72, 5));
  header.add(packet(lorq::MessageType::FrameCancel, 0, 0));
  return 0;
}
