/*
 * Writes a batch of UDP datagrams to a socket and reports how far it got. One writer passes the
 * whole batch to a single sendmsg and lets the kernel cut it into segments; another builds one
 * message per datagram for sendmmsg. The socket's writer chains the two: a batch refused as
 * Unsupported is written again by the second, which also takes the batches after it. Both share
 * the helpers for the address and for translating errno, and neither closes the descriptor it is
 * given.
 */
#include "lorq-transport-quic/packet_writer.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace lorq::quic {

namespace {

// One UDP_SEGMENT send carries at most 64 segments.
constexpr std::size_t max_segments = 64;

void address(msghdr& msg, const DatagramBatch& batch) {
  if (!batch.to) return;
  msg.msg_name = const_cast<sockaddr*>(batch.to);
  msg.msg_namelen = batch.to_length;
}

WriteResult failure(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return WriteResult{WriteStatus::WouldBlock, 0, error};
  return WriteResult{WriteStatus::Failed, 0, error};
}

}  // namespace

WriteResult OffloadWriter::write(const DatagramBatch& batch) {
  iovec iov{const_cast<std::uint8_t*>(batch.data), batch.length};
  msghdr msg{};
  address(msg, batch);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const bool segmented = batch.segment < batch.length;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  if (segmented) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(batch.segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  ssize_t n;
  do {
    n = sendmsg(fd_, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return WriteResult{WriteStatus::Sent, batch.length, 0};
  // Only a segmented send can be Unsupported. The same errno from a plain datagram ends as Failed,
  // so it does not switch FallbackWriter over for good.
  if (segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT))
    return WriteResult{WriteStatus::Unsupported, 0, errno};
  return failure(errno);
}

WriteResult MmsgWriter::write(const DatagramBatch& batch) {
  std::array<mmsghdr, max_segments> msgs{};
  std::array<iovec, max_segments> iovs{};
  const std::size_t segment = std::min(batch.segment, batch.length);
  std::size_t count = 0;
  for (std::size_t off = 0; off < batch.length && count < max_segments; off += segment, ++count) {
    iovs[count] = iovec{const_cast<std::uint8_t*>(batch.data) + off, std::min(segment, batch.length - off)};
    address(msgs[count].msg_hdr, batch);
    msgs[count].msg_hdr.msg_iov = &iovs[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < count) {
    const int r = sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(count - sent), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      WriteResult result = failure(errno);
      // With 10 datagrams of 1200 bytes and 4 of them accepted, sent is 4800, so the caller can
      // resume at a datagram boundary.
      if (result.status == WriteStatus::WouldBlock) result.sent = sent * segment;
      return result;
    }
    sent += static_cast<std::size_t>(r);
  }
  return WriteResult{WriteStatus::Sent, batch.length, 0};
}

WriteResult FallbackWriter::write(const DatagramBatch& batch) {
  if (!fell_back_) {
    const WriteResult result = first_->write(batch);
    if (result.status != WriteStatus::Unsupported) return result;
    // Unsupported promises that nothing was sent, so handing the same batch to second_ duplicates
    // no datagram.
    fell_back_ = true;
  }
  return second_->write(batch);
}

std::unique_ptr<PacketWriter> make_socket_writer(int fd) {
  return std::make_unique<FallbackWriter>(std::make_unique<OffloadWriter>(fd), std::make_unique<MmsgWriter>(fd));
}

}  // namespace lorq::quic
