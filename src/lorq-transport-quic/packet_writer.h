// Sending UDP datagrams in batches. An endpoint hands its writer one batch at a time: datagrams
// of `segment` bytes back to back (the last may be shorter), all to one address. The socket
// writers batch with UDP segmentation offload or with sendmmsg; a test can put a writer of its
// own between two endpoints.
#pragma once

#include <sys/socket.h>

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace lorq::quic {

struct DatagramBatch {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  // Every datagram but the last has this size; a batch of one has segment >= length.
  std::size_t segment = 0;
  // Null on a connected socket.
  const sockaddr* to = nullptr;
  socklen_t to_length = 0;

  std::size_t count() const { return segment >= length ? 1 : (length + segment - 1) / segment; }
};

enum class WriteStatus {
  // Every datagram was handed to the kernel.
  Sent,
  // The socket is full: the first `sent` bytes went out (whole datagrams), the rest did not.
  WouldBlock,
  // This writer cannot send such a batch (segmentation offload refused); nothing was sent.
  Unsupported,
  // The batch was lost; `error` is the errno. Lost datagrams are QUIC's to recover.
  Failed,
};

struct WriteResult {
  WriteStatus status = WriteStatus::Sent;
  std::size_t sent = 0;
  int error = 0;
};

class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual WriteResult write(const DatagramBatch& batch) = 0;
};

// A batch as one sendmsg with UDP_SEGMENT; a single datagram as a plain sendmsg.
class OffloadWriter final : public PacketWriter {
 public:
  explicit OffloadWriter(int fd) : fd_(fd) {}
  WriteResult write(const DatagramBatch& batch) override;

 private:
  int fd_;
};

// A batch as one sendmmsg of separate datagrams.
class MmsgWriter final : public PacketWriter {
 public:
  explicit MmsgWriter(int fd) : fd_(fd) {}
  WriteResult write(const DatagramBatch& batch) override;

 private:
  int fd_;
};

// Sends through `first` until it refuses a batch as Unsupported, then through `second` from
// that batch on.
class FallbackWriter final : public PacketWriter {
 public:
  FallbackWriter(std::unique_ptr<PacketWriter> first, std::unique_ptr<PacketWriter> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  WriteResult write(const DatagramBatch& batch) override;
  bool fell_back() const { return fell_back_; }

 private:
  std::unique_ptr<PacketWriter> first_;
  std::unique_ptr<PacketWriter> second_;
  bool fell_back_ = false;
};

// The writer of a socket: segmentation offload, falling back to sendmmsg where the kernel or the
// device refuses it.
std::unique_ptr<PacketWriter> make_socket_writer(int fd);

// Makes the writer of an endpoint's socket `fd`; `strand` is the endpoint's strand, on which
// every write happens and on which a writer may run timers of its own. The writer is destroyed
// on that strand before the socket closes.
using PacketWriterFactory = std::function<std::unique_ptr<PacketWriter>(int fd, asio::any_io_executor strand)>;

}  // namespace lorq::quic
