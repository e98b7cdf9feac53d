// Both ends of the runtime on one connection: a server loop that answers every submitted frame
// with partial results and a result, and the client steps that submit a frame and collect what
// streams back. Shared by the end-to-end suites over the in-process pair and over QUIC.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lorq-core/frame.h"
#include "lorq-core/schema.h"
#include "lorq-runtime/client/client_connection.h"
#include "lorq-runtime/client/client_session.h"
#include "lorq-runtime/server/session.h"
#include "support/bulk_size.h"

namespace lorq::test {

inline SessionOpenOptions e2e_options(bool allow_resume = false) {
  SessionOpenOptions options;
  options.profile = 2;
  options.schema_id = token_delta_schema_id;
  options.schema_version = token_delta_schema_version;
  options.requested_in_flight = 2;
  options.allow_resume = allow_resume ? 1 : 0;
  return options;
}

// The k-th partial result of a payload: the payload followed by k.
inline ByteVector partial_body(const ByteVector& payload, std::uint8_t k) {
  ByteVector body = payload;
  body.push_back(k);
  return body;
}
// The result of a payload: its bytes reversed.
inline ByteVector result_body(const ByteVector& payload) { return ByteVector(payload.rbegin(), payload.rend()); }

// What one served session saw.
struct Served {
  std::vector<std::uint64_t> submitted;  // operation ids, in arrival order
  std::vector<std::uint64_t> cancelled;  // operations whose FRAME_CANCEL arrived
  std::vector<LocalLifecycleEvent> lifecycle;
  RuntimeStatus status;  // the first failure, or success after the close
};

// Serves one session until its client closes it: every FRAME_SUBMIT gets `partials` partial
// results and then its result, unless `hold` says to leave it open (a later cancel or abort
// ends it). A SESSION_CLOSE is answered by close().
inline asio::awaitable<Served> serve_session(std::shared_ptr<ServerSession> session, int partials,
                                            std::function<bool(std::uint64_t)> hold) {
  Served served;
  for (;;) {
    auto event = co_await session->next_event();
    if (!event) {
      served.status = unexpected(std::move(event).error());
      co_return served;
    }
    if (auto* local = std::get_if<LocalLifecycleEvent>(&*event)) {
      served.lifecycle.push_back(*local);
      continue;
    }
    const auto& wire = std::get<WireEvent>(*event);
    if (wire.message.is<SessionClose>()) {
      served.status = co_await session->close();
      co_return served;
    }
    if (wire.header.message_type == static_cast<std::uint8_t>(MessageType::FrameCancel)) {
      auto operation = session->operation_for_frame_id(wire.header.frame_id);
      if (operation) served.cancelled.push_back(*operation);
      continue;
    }
    const auto* submit = wire.message.get<FrameSubmit>();
    if (!submit) continue;
    served.submitted.push_back(submit->operation_id);
    if (hold(submit->operation_id)) continue;
    const OperationIdentity identity{session->session_id(), wire.header.frame_id, submit->operation_id};
    const auto* body = std::get_if<BodyBytes>(&wire.body);
    const ByteVector payload = body ? body->bytes : ByteVector{};
    for (int k = 0; k < partials; ++k) {
      ByteVector bytes = partial_body(payload, static_cast<std::uint8_t>(k));
      PartialResult record;
      record.operation_id = submit->operation_id;
      record.body_bytes = static_cast<std::uint32_t>(bytes.size());
      auto sent = co_await session->send_partial_result(identity, record, std::move(bytes));
      if (!sent) {
        served.status = sent;
        co_return served;
      }
    }
    ResultPush push;
    push.push_param0 = static_cast<std::uint16_t>(submit->operation_id);
    auto sent = co_await session->send_result(identity, push, result_body(payload));
    if (!sent) {
      served.status = sent;
      co_return served;
    }
  }
}

inline asio::awaitable<Served> serve_session(std::shared_ptr<ServerSession> session, int partials) {
  return serve_session(std::move(session), partials, [](std::uint64_t) { return false; });
}

// A client session as a default-constructible value, which a future of a spawned task needs.
inline asio::awaitable<std::optional<RuntimeResult<ClientSession>>> as_optional(
    asio::awaitable<RuntimeResult<ClientSession>> operation) {
  co_return co_await std::move(operation);
}

// What the client collected for one operation.
struct Streamed {
  std::vector<ByteVector> partials;
  ByteVector result;
  std::uint16_t push_param0 = 0;
  std::vector<LocalLifecycleEvent> lifecycle;  // local events seen on the way
};

inline SubmitRequest operation_submit(std::uint64_t operation, std::uint32_t frame, ByteVector payload) {
  SubmitRequest request;
  request.record.operation_id = operation;
  request.frame_id = frame;
  request.payload = std::move(payload);
  return request;
}

// Awaits events until the result of `frame` arrives.
inline asio::awaitable<RuntimeResult<Streamed>> collect(ClientSession& session, std::uint32_t frame) {
  Streamed streamed;
  for (;;) {
    auto event = co_await session.next_event();
    if (!event) co_return unexpected(std::move(event).error());
    if (auto* local = std::get_if<LocalLifecycleEvent>(&*event)) {
      streamed.lifecycle.push_back(*local);
      continue;
    }
    const auto& wire = std::get<WireEvent>(*event);
    if (wire.header.frame_id != frame) continue;
    const auto* body = std::get_if<BodyBytes>(&wire.body);
    if (wire.message.is<PartialResult>()) {
      streamed.partials.push_back(body ? body->bytes : ByteVector{});
    } else if (const auto* push = wire.message.get<ResultPush>()) {
      streamed.result = body ? body->bytes : ByteVector{};
      streamed.push_param0 = push->push_param0;
      co_return streamed;
    }
  }
}

// Submits one frame and collects its partial results and result.
inline asio::awaitable<RuntimeResult<Streamed>> submit_and_collect(ClientSession& session, std::uint64_t operation,
                                                                   std::uint32_t frame, ByteVector payload) {
  auto submitted = co_await session.submit(operation_submit(operation, frame, std::move(payload)));
  if (!submitted) co_return unexpected(std::move(submitted).error());
  co_return co_await collect(session, *submitted);
}

// The bulk transfers below move 64 MiB each way, 16 MiB under the sanitizers.
inline constexpr std::uint32_t bulk_frames = bulk_size<std::uint32_t>(64, 16);

// The payload of frame `frame` in a bulk transfer: bytes that differ from frame to frame and
// along the payload, so a result out of place or out of order shows.
inline ByteVector bulk_payload(std::uint32_t frame, std::size_t size) {
  ByteVector payload(size);
  for (std::size_t b = 0; b < size; ++b) payload[b] = static_cast<std::uint8_t>(b * 31 + (b >> 9) + frame * 7);
  return payload;
}

// Both ends writing at once: submits `frames` frames of `size` bytes, frames 1, 2, ... with `in_flight`
// of them outstanding at a time, while the server answers each with a result as large
// (serve_session with no partial results). Every result must come back whole, in order.
// Returns the first failure as text, empty when every result came.
inline asio::awaitable<std::string> bulk_round_trips(ClientSession& session, std::uint32_t frames,
                                                     std::uint32_t in_flight, std::size_t size) {
  std::uint32_t submitted = 0;
  std::uint32_t received = 0;
  while (received < frames) {
    while (submitted < frames && submitted - received < in_flight) {
      ++submitted;
      auto sent = co_await session.submit(operation_submit(submitted, submitted, bulk_payload(submitted, size)));
      if (!sent) co_return "submit " + std::to_string(submitted) + ": " + sent.error().to_string();
    }
    auto event = co_await session.next_event();
    if (!event) co_return "await after " + std::to_string(received) + " results: " + event.error().to_string();
    if (std::holds_alternative<LocalLifecycleEvent>(*event)) continue;
    const auto& wire = std::get<WireEvent>(*event);
    if (!wire.message.is<ResultPush>()) co_return "unexpected message type " + std::to_string(wire.header.message_type);
    ++received;
    if (wire.header.frame_id != received)
      co_return "result for frame " + std::to_string(wire.header.frame_id) + " where " + std::to_string(received) +
                " was due";
    const auto* body = std::get_if<BodyBytes>(&wire.body);
    if (!body || body->bytes != result_body(bulk_payload(received, size)))
      co_return "result of frame " + std::to_string(received) + " differs";
  }
  co_return std::string();
}

// Both ends writing at once on two sessions of one connection, each host reading what it is
// sent meanwhile: `up` submits `frames` frames of `size` bytes, which its server holds open
// without answering (serve_session holding every operation), while `down` submits one frame of
// `size` bytes whose server answers with `frames` partial results and a result as large
// (serve_session with `frames` partials). Every partial result must come back whole, in order.
inline asio::awaitable<std::string> submit_frames(ClientSession& up, std::uint32_t frames, std::size_t size) {
  for (std::uint32_t frame = 1; frame <= frames; ++frame) {
    auto sent = co_await up.submit(operation_submit(frame, frame, bulk_payload(frame, size)));
    if (!sent) co_return "submit " + std::to_string(frame) + ": " + sent.error().to_string();
  }
  co_return std::string();
}
inline asio::awaitable<std::string> collect_partials(ClientSession& down, std::uint32_t frames, std::size_t size) {
  const ByteVector payload = bulk_payload(1, size);
  auto streamed = co_await submit_and_collect(down, 1, 1, payload);
  if (!streamed) co_return "collect: " + streamed.error().to_string();
  if (streamed->partials.size() != frames)
    co_return std::to_string(streamed->partials.size()) + " partial results where " + std::to_string(frames) + " were due";
  for (std::uint32_t k = 0; k < frames; ++k)
    if (streamed->partials[k] != partial_body(payload, static_cast<std::uint8_t>(k)))
      co_return "partial result " + std::to_string(k) + " differs";
  if (streamed->result != result_body(payload)) co_return "the result differs";
  co_return std::string();
}

}  // namespace lorq::test
