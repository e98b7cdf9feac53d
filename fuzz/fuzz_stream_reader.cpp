// The packet stream reader fed one byte stream in arbitrary splits: however the bytes arrive,
// it yields the same packets and ends with the same failure as when they arrive in full reads.
//
// Input: one byte choosing the size limit, one byte n, n split sizes (0 stands for a whole
// scratch), then the stream.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lorq-runtime/packet.h"

namespace {

using namespace lorq;

// Serves the stream in pieces of the given sizes, in turn; no sizes means whole reads.
struct SplitReader {
  Bytes stream;
  std::vector<std::size_t> splits;
  std::size_t pos = 0;
  std::size_t turn = 0;

  std::size_t read_some(MutBytes into) {
    std::size_t n = into.size();
    if (!splits.empty()) {
      const std::size_t split = splits[turn++ % splits.size()];
      if (split != 0) n = std::min(n, split);
    }
    n = std::min(n, stream.size() - pos);
    std::memcpy(into.data(), stream.data() + pos, n);
    pos += n;
    return n;
  }
};

// What reading the whole stream gives: each packet's bytes and the final failure's text. The
// steps are those of read_packet_from_stream, without its coroutine: the stream reads here
// complete at once.
std::vector<std::string> read_all(SplitReader reader, std::uint64_t max_packet_size) {
  std::vector<std::string> out;
  PacketReadBuffer buffer;
  for (;;) {
    auto step = buffer.take_buffered(max_packet_size);
    if (!step) {
      out.push_back("error: " + step.error().to_string());
      return out;
    }
    if (*step) {
      auto wire = packet_serialize(**step);
      if (!wire) lorq::fuzz::mismatch("a packet read from the stream does not serialize");
      out.emplace_back(wire->begin(), wire->end());
      continue;
    }
    const std::size_t count = reader.read_some(buffer.scratch());
    if (count == 0) {
      out.push_back("error: " + stream_closed_error().to_string());
      return out;
    }
    buffer.append_from_scratch(count);
  }
}

constexpr std::array<std::uint64_t, 8> limits{40, 41, 64, 200, 4096, 65536, 65537, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t max_packet_size = limits[data[0] % limits.size()];
  const std::size_t count = std::min<std::size_t>(data[1], size - 2);
  std::vector<std::size_t> splits;
  for (std::size_t i = 0; i < count; ++i) splits.push_back(data[2 + i]);
  if (splits.empty()) splits.push_back(1);
  const Bytes stream(data + 2 + count, size - 2 - count);

  const auto whole = read_all(SplitReader{stream, {}}, max_packet_size);
  const auto split = read_all(SplitReader{stream, splits}, max_packet_size);
  if (whole != split) lorq::fuzz::mismatch("a split stream reads differently from the whole");
  // Every packet read is a prefix of what is left of the stream.
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
    if (whole[i].size() > stream.size() - at || std::memcmp(whole[i].data(), stream.data() + at, whole[i].size()) != 0)
      lorq::fuzz::mismatch("a packet is not the next bytes of the stream");
    at += whole[i].size();
  }
  return 0;
}
