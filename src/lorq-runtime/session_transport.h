// One admitted session's view of its multiplexed connection: reads come from the session's
// queue in the connection driver, writes go to the driver as write commands. Closing or
// dropping it unregisters the session without waiting.
#pragma once

#include "lorq-runtime/connection_driver.h"

namespace lorq {

class SessionTransport final : public TransportConnection {
 public:
  // Made by ConnectionHandle::register_session; `commands` is a copy of the connection's
  // command sender and keeps the driver's command queue open while the session lives.
  // `budget` is the connection's: each packet read off the queue, or left in it when the
  // transport goes, leaves it.
  SessionTransport(sync::UnboundedSender<DriverCommand> commands, sync::UnboundedReceiver<DriverItem> queue,
                   std::uint32_t session_id, RuntimeTransportKind kind, std::shared_ptr<const DriverDoor> door = {},
                   std::shared_ptr<InboundBudget> budget = {});
  SessionTransport(SessionTransport&& other) noexcept;
  SessionTransport& operator=(SessionTransport&&) = delete;
  ~SessionTransport() override;

  std::uint32_t session_id() const { return session_id_; }
  bool closed() const { return closed_; }
  // The connection's budget; null for a transport made without one.
  const InboundBudget* inbound() const { return budget_.get(); }

  RuntimeTransportKind kind() const override { return kind_; }
  RuntimeResult<std::optional<Packet>> try_read_packet() override;
  // Abandoning the wait loses nothing: the item stays queued.
  asio::awaitable<RuntimeResult<Packet>> read_packet() override;
  // A write already handed to the driver is performed even if its caller stops waiting.
  asio::awaitable<RuntimeStatus> write_packet(Packet packet) override;
  // Through the driver's door (see DriverDoor): taken at once only from inside the driver's own
  // step, while its writer has nothing to do.
  bool try_write_now(Packet& packet) override;
  // Inside the driver's strand, itself inside its transport's home: where the door opens.
  WriteHomePtr write_home() const override;
  // One write command each; the driver joins what it finds queued together.
  asio::awaitable<RuntimeStatus> write_packets(std::vector<Packet>& packets, std::size_t& written) override;
  // Always succeeds: the first close sends the unregistration, later ones do nothing. Reads
  // still return what the driver queued before it handled the unregistration.
  asio::awaitable<RuntimeStatus> close() override;
  // Nothing to do: the driver keeps its connection up while any session is registered.
  void set_keep_alive(bool wanted) override { (void)wanted; }

 private:
  void close_now();
  RuntimeError from_item(DriverError error) const { return error.to_runtime_error(); }

  sync::UnboundedSender<DriverCommand> commands_;
  sync::UnboundedReceiver<DriverItem> queue_;
  std::shared_ptr<const DriverDoor> door_;
  std::shared_ptr<InboundBudget> budget_;
  std::uint32_t session_id_;
  RuntimeTransportKind kind_;
  bool closed_ = false;
};

}  // namespace lorq
