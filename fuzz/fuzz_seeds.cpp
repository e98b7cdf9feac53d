// Writes the seed corpora of the fuzz targets: a valid encoding of every record, prefixed with
// the byte that picks it in its family's fuzzer, and a few whole packets.
//   fuzz_seeds DIR   writes DIR/<target>/<n> files
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz_families.h"
#include "support/patterned.h"

namespace {

namespace fs = std::filesystem;
using namespace lorq;

fs::path root;
std::map<std::string, int> counts;

void write_seed(const std::string& target, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / std::to_string(counts[target]++), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class C, class F>
void seed_in_family(const std::vector<std::uint8_t>& record, const std::vector<std::uint8_t>& with_part) {
  constexpr auto index = F::template index_of<C>();
  if constexpr (index < F::size) {
    for (const auto* bytes : {&record, &with_part}) {
      if (bytes->empty()) continue;
      std::vector<std::uint8_t> seed{static_cast<std::uint8_t>(index)};
      seed.insert(seed.end(), bytes->begin(), bytes->end());
      write_seed(fuzz::FamilyName<F>::value, seed);
    }
  }
}

template <class C>
void seed_record(void (*adjust)(typename C::Record&) = nullptr) {
  auto record = test::patterned_record<C>(adjust);
  std::vector<std::uint8_t> with_part;
  if constexpr (codec::VariableCodec<C>) {
    auto decoded = codec::load_unchecked<C>(record.data());
    decoded.*(C::length.member) = 3;
    if (auto whole = codec::encode_with<C>(decoded, std::vector<std::uint8_t>{7, 8, 9})) with_part = *whole;
  }
  std::apply([&](auto... family) { (seed_in_family<C, decltype(family)>(record, with_part), ...); },
             fuzz::AllFamilies{});
}

std::vector<std::uint8_t> packet(MessageType type, std::size_t meta, std::size_t body) {
  auto header = PacketHeader::make(type, 1, 2);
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
  root = argv[1];

#define LORQ_RECORD_SAMPLE(Codec, ...) seed_record<Codec>(__VA_ARGS__);
#include "support/record_samples.inc"
#undef LORQ_RECORD_SAMPLE

  write_seed("fuzz_header", packet(MessageType::ClientHello, 64, 0));
  write_seed("fuzz_header", packet(MessageType::FrameSubmit, 72, 5));
  write_seed("fuzz_header", packet(MessageType::FrameCancel, 0, 0));
  // Token lists: count, then u16-length tokens in ascending order.
  write_seed("fuzz_capability", {0, 2, 0, 11, 0, 'o', 'b', 'j', 'e', 'c', 't', '.', 'c', 'o', 's', 't', 12, 0,
                                 'o', 'b', 'j', 'e', 'c', 't', '.', 'd', 'e', 'l', 't', 'a'});
  // The codec exports: the selector byte, then the export's input.
  auto codec_seed = [](std::uint8_t selector, std::vector<std::uint8_t> input) {
    input.insert(input.begin(), selector);
    write_seed("fuzz_codec_exports", input);
  };
  std::vector<std::uint8_t> token_delta(32);
  (void)encode_schema_descriptor_into(token_delta_schema(), MutBytes(token_delta.data(), token_delta.size()));
  codec_seed(0, token_delta);
  codec_seed(1, std::vector<std::uint8_t>(24, 0));
  codec_seed(4, [&] {
    std::vector<std::uint8_t> list = token_delta;
    list.insert(list.end(), {2, 0, 1, 0, 0x01, 0x10, 0, 0, 3, 0, 0, 0});
    list.resize(list.size() + 12);
    return list;
  }());
  std::vector<std::uint8_t> open(48), ack(56);
  open[0] = 5, open[7] = 1, open[28] = 16, ack[7] = 3, ack[24] = 100, ack[28] = 16, ack[52] = 1;
  codec_seed(5, open);
  open.insert(open.end(), ack.begin(), ack.end());
  codec_seed(6, open);
  codec_seed(7, {1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  codec_seed(8, std::vector<std::uint8_t>(32, 1));
  std::vector<std::uint8_t> delta(40 + 5);
  delta[28] = 2, delta[36] = 3;
  codec_seed(9, delta);
  return 0;
}
