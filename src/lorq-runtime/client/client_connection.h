// The client side of one transport connection: the handle to its connection driver, whether
// CLIENT_HELLO has been exchanged, the connection's session lifecycle table, and the opening and
// resuming of sessions on it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lorq-core/hello.h"
#include "lorq-core/lifecycle.h"
#include "lorq-runtime/client/client_session.h"
#include "lorq-runtime/client/recovery.h"
#include "lorq-runtime/connection_driver.h"
#include "lorq-runtime/sync/async_mutex.h"

namespace lorq {

// What an open or resume asks for.
struct SessionOpenOptions {
  std::vector<std::uint8_t> cache_object_kinds;  // 1 to 9
  std::uint32_t requested_session_id = 0;        // 0: the server chooses
  std::uint32_t schema_id = 0;
  std::uint32_t schema_version = 0;
  std::uint32_t open_param0 = 0;
  std::uint32_t open_param1 = 0;
  std::uint32_t resume_token_capacity = 0;  // 0: no limit
  std::uint16_t profile = 0;
  std::uint16_t requested_in_flight = 0;
  std::uint8_t allow_resume = 0;  // 0 or 1
  std::uint8_t session_priority_class = 0;
};

// The resume part of an open: the token to present and the high-water its ticket carried.
struct ResumeRequest {
  ByteVector resume_token;
  std::optional<std::uint64_t> carried_high_water;
};

// Whether CLIENT_HELLO has been exchanged on a connection. `sent` holds the record written,
// unchanged: while `answered` is false its SERVER_HELLO_ACK is still owed, because the open
// that sent it was abandoned before the answer came; the next open takes that answer instead of
// sending a second hello.
struct HelloState {
  std::optional<ClientHello> sent;
  bool answered = false;

  bool established() const { return sent && answered; }
};

// The CLIENT_HELLO this client sends, for an open with `options`.
ClientHello client_hello_for(const SessionOpenOptions& options);
// The SESSION_OPEN of an open with `options`, announcing a resume token of `resume_token_bytes`.
SessionOpen session_open_for(const SessionOpenOptions& options, std::uint32_t resume_token_bytes);
// Bit kind-1 for every kind; kinds outside 1 to 16 set nothing.
std::uint16_t cache_object_bitmap(const std::vector<std::uint8_t>& kinds);

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // Exchanges nothing and starts no driver: that waits for the first open. The sessions it
  // opens read the time from `clock`.
  explicit ClientConnection(std::unique_ptr<TransportConnection> transport, WallClockPtr clock = system_wall_clock());
  // The client connect operation: the connection as a shared object.
  static std::shared_ptr<ClientConnection> connect(std::unique_ptr<TransportConnection> transport,
                                                   WallClockPtr clock = system_wall_clock());

  // Opens a session; on the connection's first open, exchanges the hello first. With `resume`
  // the SESSION_OPEN presents its token. Opens of one connection run one at a time.
  static asio::awaitable<RuntimeResult<ClientSession>> open_session(std::shared_ptr<ClientConnection> connection,
                                                                    SessionOpenOptions options,
                                                                    std::optional<ResumeRequest> resume = {});
  // Resumes the ticket's session on this connection.
  static asio::awaitable<RuntimeResult<ClientSession>> resume_session(std::shared_ptr<ClientConnection> connection,
                                                                      SessionOpenOptions options,
                                                                      RecoveryTicket ticket);

  ConnectionHandle& handle() { return handle_; }

  // For inspection; use only while no open runs.
  const HelloState& hello_state_unlocked() const { return hello_; }
  const SessionLifecycle& lifecycle_unlocked() const { return lifecycle_; }
  std::uint32_t owed_open_acks() const { return owed_open_acks_; }

 private:
  friend class OwedOpenAck;

  // The open itself, without the hop that hands a failure to the caller on its own executor.
  static asio::awaitable<RuntimeResult<ClientSession>> open_steps(std::shared_ptr<ClientConnection> connection,
                                                                  SessionOpenOptions options,
                                                                  std::optional<ResumeRequest> resume);
  // Under `hello_state_`: the hello exchange, or the subset check against an established or
  // pending hello.
  asio::awaitable<RuntimeStatus> exchange_hello(std::uint16_t cache_bitmap, const SessionOpenOptions& options);
  // Takes and drops the SESSION_OPEN_ACKs that abandoned opens still owe.
  asio::awaitable<RuntimeStatus> discard_owed_open_acks();

  ConnectionHandle handle_;
  WallClockPtr clock_;
  sync::AsyncMutex hello_state_;
  HelloState hello_;
  sync::AsyncMutex lifecycle_mutex_;
  SessionLifecycle lifecycle_;
  sync::AsyncMutex handshake_lock_;
  // SESSION_OPENs handed to the driver whose SESSION_OPEN_ACK no open has taken. Changed only
  // under `handshake_lock_`.
  std::uint32_t owed_open_acks_ = 0;
};

}  // namespace lorq
