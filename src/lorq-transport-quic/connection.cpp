// One QUIC connection: its ngtcp2_conn and TLS session, its one bidirectional stream, its
// close and its linger. The flush that writes its packets is in flush.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cerrno>
#include <system_error>

#include "lorq-transport-quic/conn_core.h"
#include "lorq-transport-quic/endpoint_core.h"

namespace lorq::quic::detail {

// Turns datagrams and stream operations into calls on one ngtcp2 connection, and ngtcp2's
// callbacks back into flags and buffers. start_client or start_server sets up the TLS session and
// then the ngtcp2_conn; on_datagram feeds packets in, and the callbacks this sets off mostly just
// note what happened. after_events acts on those notes: it frees data, returns credit, wakes
// waiters, flushes and looks at the linger. The step_ methods that may have to wait return nullopt
// and are tried again later. A running connection ends in die, which leaves conn_ null, so code
// that can run afterwards tests conn_ first.
std::atomic<std::size_t> live_connections{0};

namespace {

// Maps the close that ngtcp2 recorded to one line of text. A transport code in the 256 values from
// NGTCP2_CRYPTO_ERROR carries a TLS alert in its offset: NGTCP2_CRYPTO_ERROR + 40 is reported as
// alert 40.
std::string peer_close_text(const ngtcp2_connection_close_error& error) {
  std::string text = "QUIC connection closed by the peer with ";
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      text += "application error code ";
      text += decimal(error.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      // An idle time-out is no message from the peer, so this returns without the prefix and
      // without a reason.
      return "QUIC connection idle time-out";
    default:
      if (error.error_code >= NGTCP2_CRYPTO_ERROR && error.error_code < NGTCP2_CRYPTO_ERROR + 256) {
        const auto alert = static_cast<gnutls_alert_description_t>(error.error_code - NGTCP2_CRYPTO_ERROR);
        text += "TLS alert ";
        text += tls_alert_name(static_cast<unsigned>(alert));
      } else {
        text += "transport error code ";
        text += decimal(error.error_code);
      }
  }
  if (error.reasonlen > 0) {
    text += ": ";
    // The reason is a pointer and a length, not a terminated string, so the length has to be
    // passed.
    text.append(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  }
  return text;
}

}  // namespace

namespace {

// user_data is the `this` that start_client and start_server pass when they create the
// ngtcp2_conn.
ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

// The one callback here that passes on a result: cb_new_cid can fail, and its nonzero code makes
// the ngtcp2 call in progress fail too.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                             void* user_data) {
  return core_of(user_data)->cb_new_cid(cid, token, length);
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  core_of(user_data)->cb_remove_cid(cid);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  core_of(user_data)->cb_handshake_completed();
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  core_of(user_data)->cb_stream_open(stream_id);
  return 0;
}

// The unnamed integer is the stream offset. ngtcp2 delivers a stream's data in order and without
// gaps, so appending is enough.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t length, void* user_data, void*) {
  core_of(user_data)->cb_stream_data(flags, stream_id, data, length);
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t length, void* user_data, void*) {
  core_of(user_data)->cb_acked(stream_id, offset, length);
  return 0;
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                    void*) {
  core_of(user_data)->cb_stream_close(stream_id);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  core_of(user_data)->cb_stream_reset(stream_id, code);
  return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
  core_of(user_data)->cb_stop_sending(stream_id);
  return 0;
}

// The two roles differ only in how the first packets are handled. The crypto entries come from
// ngtcp2's GnuTLS helper; the ones defined above lead back to the ConnCore, except rand_cb, which
// needs none.
ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  return cb;
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  if (address->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return false;
}

// The largest UDP payload the loopback route carries unfragmented, from the kernel's route MTU;
// 0 when it is no larger than what path MTU discovery reaches anyway.
std::size_t loopback_udp_payload() {
  // Worked out once per process, on first use, and then kept, a failure's 0 included; a later
  // change of the MTU is not seen.
  static const std::size_t size = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::size_t{0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int mtu = 0;
    socklen_t length = sizeof mtu;
    // Connecting a UDP socket sends nothing. It fixes the route, and IP_MTU can be read only from
    // a connected socket.
    const bool known = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                       getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &length) == 0;
    close(fd);
    // 28 is the IPv4 header (20) plus the UDP header (8). An MTU of 1480 leaves 1452 and gives 0;
    // 65536 leaves 65508, capped at max_loopback_udp_payload. The signed comparison also turns an
    // MTU below 28 into 0 before the cast.
    if (!known || mtu - 28 <= 1452) return std::size_t{0};
    return std::min<std::size_t>(max_loopback_udp_payload, static_cast<std::size_t>(mtu - 28));
  }();
  return size;
}

void make_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const sockaddr* remote,
                   const ConnEndpoint& endpoint, ngtcp2_tstamp now) {
  ngtcp2_settings_default(&settings);
  // Must be on the same scale as the timestamps passed to ngtcp2 later, so callers take it from
  // the connection's clock.
  settings.initial_ts = now;
  settings.initial_rtt = initial_rtt;
  // The caller's own time-out decides how long a handshake may take.
  settings.handshake_timeout = UINT64_MAX;
  // These are ceilings: ngtcp2 may grow the receive windows up to them, starting from the initial
  // sizes announced below.
  settings.max_window = max_connection_window;
  settings.max_stream_window = max_stream_window;
  if (is_loopback(remote) && loopback_udp_payload() > 0) {
    // Without the second setting ngtcp2 would hold packets to its default size until path MTU
    // discovery had raised it, and discovery is switched off here.
    settings.max_tx_udp_payload_size = loopback_udp_payload();
    settings.no_tx_udp_payload_size_shaping = 1;
    // The route's MTU is known: probing for it would only add packets.
    settings.no_pmtud = 1;
  }

  ngtcp2_transport_params_default(&params);
  // The peer may open bidirectional streams only, and no DATAGRAM frames are accepted. Streams
  // beyond the one in use are shut down in after_events.
  params.initial_max_streams_bidi = max_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = initial_stream_window;
  params.initial_max_stream_data_bidi_remote = initial_stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = initial_connection_window;
  params.max_idle_timeout = endpoint.idle_timeout();
  params.max_udp_payload_size = endpoint.max_udp_payload_size();
  params.max_datagram_frame_size = 0;
}

// cid.data is a fixed array, so `length` must not exceed NGTCP2_MAX_CIDLEN. On false the contents
// must not be used.
bool random_cid(ngtcp2_cid& cid, std::size_t length) {
  cid.datalen = length;
  return gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, length) == 0;
}

}  // namespace
// ---------------------------------------------------------------------------------------------
// ConnCore

ConnCore::ConnCore(ConnEndpoint& endpoint, bool is_client)
    : endpoint_(&endpoint),
      strand_(endpoint.strand()),
      clock_(endpoint.clock()),
      is_client_(is_client),
      timer_(endpoint.timers().make_timer(strand_)),
      linger_timer_(endpoint.timers().make_timer(strand_)) {
  // The TLS session is created before the ngtcp2_conn, so the helper gets a function that reads
  // conn_ when called instead of a pointer fixed now. It goes through `this`, so the object must
  // stay at its address.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn_; };
  conn_ref_.user_data = this;
  live_connections.fetch_add(1, std::memory_order_relaxed);
}

// Also covers a connection whose start failed or that never went through die; after die,
// release_quic finds nothing left to free. Waiters are not woken and the endpoint is not told.
ConnCore::~ConnCore() {
  release_quic();
  live_connections.fetch_sub(1, std::memory_order_relaxed);
}

// Sets up the connection but sends nothing; the first packet leaves with a later flush. After a
// failure conn_ is null, and a TLS session already made is freed by the destructor.
Expected<void, IoError> ConnCore::start_client(std::shared_ptr<const ClientCrypto> crypto, const SockAddr& remote) {
  crypto_ = crypto;
  remote_ = remote;
  LORQ_TRY(init_tls_session(tls_, true, crypto->credentials, &conn_ref_, crypto->server_name));

  // A client invents the first destination ID itself; the server replaces it with one of its own
  // during the handshake.
  ngtcp2_cid dcid, scid;
  if (!random_cid(dcid, cid_length) || !random_cid(scid, cid_length))
    return unexpected(io_error("random number generator failed"));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(settings, params, remote_.get(), *endpoint_, now());
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  SockAddr local = endpoint_->local();
  ngtcp2_path path{{local.get(), local.length}, {remote_.get(), remote_.length}, nullptr};
  const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return unexpected(io_error(ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// `header` is that of the client's first packet. The connection IDs are mapped last, so a failed
// start leaves nothing in the endpoint's map. The object must already be owned by a shared_ptr,
// because the map is given one.
bool ConnCore::start_server(const ngtcp2_pkt_hd& header, const SockAddr& remote,
                            std::shared_ptr<const ServerCrypto> crypto) {
  crypto_ = crypto;
  remote_ = remote;
  if (!init_tls_session(tls_, false, crypto->credentials, &conn_ref_, {})) return false;
  ngtcp2_cid scid;
  if (!random_cid(scid, cid_length)) return false;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(settings, params, remote_.get(), *endpoint_, now());
  // QUIC has the server echo the ID the client first sent to, and the client checks it; without it
  // the handshake fails.
  params.original_dcid = header.dcid;
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  SockAddr local = endpoint_->local();
  ngtcp2_path path{{local.get(), local.length}, {remote_.get(), remote_.length}, nullptr};
  // The roles of the IDs swap: the client's source ID becomes the destination of our packets, and
  // scid is the ID we ask it to use.
  const int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &callbacks,
                                        &settings, &params, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  auto self = shared_from_this();
  // The client keeps sending to the ID it invented until it has seen ours, so both must lead here.
  // cids_ records them so that die can unmap them.
  for (const CidKey key : {CidKey(scid), CidKey(header.dcid)}) {
    endpoint_->map_cid(key, self);
    cids_.push_back(key);
  }
  return true;
}

// The new ID is mapped before ngtcp2 announces it, so a server already recognises it when the peer
// starts using it. A client maps nothing.
int ConnCore::cb_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  if (!random_cid(*cid, length)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (endpoint_->is_server()) {
    const CidKey key(*cid);
    endpoint_->map_cid(key, shared_from_this());
    cids_.push_back(key);
  }
  return 0;
}

// Keeps cids_ equal to what is mapped, so die does not unmap an ID that was already retired.
void ConnCore::cb_remove_cid(const ngtcp2_cid* cid) {
  if (!endpoint_->is_server()) return;
  const CidKey key(*cid);
  endpoint_->unmap_cid(key);
  std::erase(cids_, key);
}

void ConnCore::cb_stream_open(std::int64_t stream_id) {
  // The server takes the client's first bidirectional stream (ids 0, 4, 8, ...) as its stream.
  if (!is_client_ && stream_id_ < 0 && (stream_id & 0x3) == 0) {
    stream_id_ = stream_id;
    return;
  }
  // A second client stream (ID 4 after 0) lands here, and on a client any stream the server opens.
  // It is only noted; after_events shuts it down once the packets have been read.
  foreign_streams_.push_back(stream_id);
}

void ConnCore::cb_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                              std::size_t length) {
  // Counted before the stream is checked, since frames of foreign streams need acknowledging as
  // well.
  ack_hold_.on_stream_frame(length, rx_ts_);
  if (stream_id != stream_id_) {
    foreign_credit_ += length;  // a stream nobody reads must not eat the connection's window
    return;
  }
  // Nobody reads a lingering connection any more.
  if (!lingering_) rx_.append(data, length);
  // Only the first sight of the end sets the time, from which check_linger works out when its
  // acknowledgement is due.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && !rx_fin_) {
    rx_fin_ = true;
    rx_fin_ts_ = rx_ts_;
  }
}

void ConnCore::cb_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length) {
  if (stream_id != stream_id_) return;
  // The range ends at offset + length: offset 1000 with length 200 acknowledges everything below
  // 1200.
  tx_.ack_to(offset + length);
  // ngtcp2 reports an acknowledged frame that adds no byte only when it carries the end of the
  // stream; a frame that carries the last byte carries the end when both were sent together.
  if (fin_sent_ && (length == 0 || (fin_with_last_byte_ && offset + length >= tx_.end()))) fin_acked_ = true;
}

void ConnCore::cb_stream_close(std::int64_t stream_id) {
  if (stream_id == stream_id_) stream_closed_ = true;
}

void ConnCore::cb_stream_reset(std::int64_t stream_id, std::uint64_t code) {
  // The first reset's text stands. Bytes received earlier stay readable, since step_read empties
  // rx_ before it looks at rx_error_.
  if (stream_id == stream_id_ && rx_error_.empty())
    rx_error_ = "QUIC stream reset by the peer with application error code " + decimal(code);
}

void ConnCore::cb_stop_sending(std::int64_t stream_id) {
  // From here on step_write fails and all_delivered returns true, because the peer wants no more
  // of the stream.
  if (stream_id == stream_id_) tx_stopped_ = true;
}

void ConnCore::on_datagram(const std::uint8_t* data, std::size_t length, const SockAddr& from,
                           ngtcp2_tstamp ts) {
  // An earlier datagram of the same batch may have ended the connection.
  if (!conn_) return;
  SockAddr local = endpoint_->local();
  ngtcp2_path path{{local.get(), local.length},
                   {const_cast<sockaddr*>(from.get()), from.length},
                   nullptr};
  ngtcp2_pkt_info info{};
  // Set before the read, because the callbacks that run inside it use rx_ts_ as the arrival time.
  rx_ts_ = ts;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, rx_ts_);
  if (rv != 0) on_read_error(rv);
}

// Goes from the most specific cause to the least: the client's certificate check, the GnuTLS
// error, the alert, then a general text. It reads tls_ and conn_, so it must run before the
// connection is closed.
std::string ConnCore::tls_failure_text() {
  if (tls_ && is_client_) {
    if (std::string text = tls_verify_failure(tls_); !text.empty()) return text;
  }
  const int tls_error = ngtcp2_conn_get_tls_error(conn_);
  if (tls_error != 0) return gnutls_strerror(tls_error);
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert != 0) {
    return "TLS handshake failed: " + tls_alert_name(alert);
  }
  return "TLS handshake failed";
}

void ConnCore::on_read_error(int rv) {
  switch (rv) {
    // The peer has closed, and a draining endpoint must not send, so this ends without a
    // CONNECTION_CLOSE of our own.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error error;
      ngtcp2_conn_get_connection_close_error(conn_, &error);
      die(peer_close_text(error));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      die("QUIC connection dropped");
      return;
    // The text is taken first, since close_with frees the TLS session. The peer is told the TLS
    // alert in a transport close.
    case NGTCP2_ERR_CRYPTO: {
      std::string text = tls_failure_text();
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_),
                                                                  nullptr, 0);
      close_with(error, std::move(text));
      return;
    }
    default:
      // Before the handshake is done a failed callback is put down to TLS, which tells more than
      // ngtcp2's general text.
      close_with_liberr(rv, rv == NGTCP2_ERR_CALLBACK_FAILURE && !handshake_done_ ? tls_failure_text()
                                                                                   : ngtcp2_strerror(rv));
  }
}

void ConnCore::close_with(const ngtcp2_connection_close_error& error, std::string text) {
  if (!conn_) return;
  // In these two periods a close has already been sent or received, so no second one is written.
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<std::uint8_t, 2048> packet;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, packet.data(),
                                                              packet.size(), &error, now());
    // Sent once and not repeated, whatever the outcome, as die frees the state right after. If no
    // packet could be written, the connection still ends.
    if (n > 0) endpoint_->send(packet.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), ps.path.remote);
  }
  die(std::move(text));
}

void ConnCore::close_with_liberr(int rv, std::string text) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
  close_with(error, std::move(text));
}

void ConnCore::close_by_application(const std::string& text) {
  if (!conn_) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
  close_with(error, text);
}

// Runs once: a second call finds conn_ null and keeps the first text. It deletes the ngtcp2_conn,
// so it must not be called from inside an ngtcp2 callback.
void ConnCore::die(std::string text) {
  if (!conn_) return;
  error_ = std::move(text);
  // Must come before release_quic, as all_delivered needs conn_ and the queue. step_finish reports
  // this value afterwards.
  delivered_ = all_delivered();
  auto self = shared_from_this();  // the endpoint may hold the last reference
  for (const CidKey& key : cids_) endpoint_->unmap_cid(key);
  cids_.clear();
  endpoint_->forget(this);
  timer_->cancel();
  timer_armed_ = UINT64_MAX;
  linger_timer_->cancel();  // its completion lets go of the endpoint
  release_quic();
  // Last, so that the woken steps see a null conn_ and the final error_, and fail instead of
  // waiting on.
  waiters_.step_all();
}

void ConnCore::release_quic() {
  // The ngtcp2_conn goes first because it still refers to the TLS session. Nulling both pointers
  // makes a second call harmless.
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  if (tls_) gnutls_deinit(tls_);
  tls_ = nullptr;
  // ngtcp2 no longer refers to the queued bytes.
  tx_.discard();
}

void ConnCore::linger(std::shared_ptr<EndpointHold> hold) {
  if (!conn_) return;
  lingering_ = true;
  // Received bytes that nobody has read are dropped; cb_stream_data adds none while lingering.
  rx_.release();
  // The peer sees the end of the stream after the last byte written.
  if (stream_id_ >= 0 && !tx_stopped_) fin_wanted_ = true;
  const auto limit = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(linger_limit).count());
  // The upper bound: if the peer never acknowledges, the connection closes when this fires. The
  // handler holds both the connection and the endpoint until it runs or is cancelled.
  linger_timer_->arm(now() + limit, [self = shared_from_this(), hold = std::move(hold)] {
    self->close_by_application("QUIC connection closed by this endpoint");
  });
  flush();
  // With nothing left to deliver, the close can happen right here.
  check_linger();
}

// While conn_ is set this can ask ngtcp2; afterwards use delivered_.
bool ConnCore::all_delivered() {
  if (stream_id_ < 0 || tx_stopped_ || stream_closed_) return true;
  // Acknowledged bytes alone are not enough: with 500 of 500 acknowledged but the end not yet
  // sent, this is false.
  if (!fin_sent_ || tx_.acked() < tx_.end()) return false;
  if (fin_acked_) return true;
  // Every byte is acknowledged and nothing is in flight: the frame with the end of the stream
  // was acknowledged too, whatever ngtcp2 merged it with when it sent it again.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.bytes_in_flight == 0;
}

// ngtcp2 holds back an acknowledgement of application packets for at most the smaller of the
// max_ack_delay it announced and an eighth of the smoothed round-trip time; any packet it
// writes after that carries the acknowledgement.
ngtcp2_duration ConnCore::ack_delay() {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  // With 25 ms announced, a smoothed round trip of 80 ms gives 10 ms, and one of 400 ms gives 25
  // ms.
  return std::min<ngtcp2_duration>(ngtcp2_conn_get_local_transport_params(conn_)->max_ack_delay, stat.smoothed_rtt / 8);
}

void ConnCore::check_linger() {
  if (!lingering_ || !conn_) return;
  // Each look decides afresh; a wake time left from an earlier one would stop the close below.
  linger_wake_ = UINT64_MAX;
  if (!all_delivered()) return;
  // A datagram still waiting for the socket must go out before the close.
  if (endpoint_->send_blocked()) {
    endpoint_->want_flush(shared_from_this());
    return;
  }
  const ngtcp2_tstamp now = this->now();
  // Fixed at the first look that finds everything delivered, so later looks do not push the grace
  // period back.
  if (delivered_at_ == UINT64_MAX) delivered_at_ = now;
  if (rx_fin_) {
    // Our acknowledgement of the peer's end of stream goes out before the close, or the peer,
    // still waiting for it, would see its stream fail.
    if (!rx_fin_acked_) linger_wake_ = std::max(ack_due(rx_fin_ts_), now);
  } else if (stream_id_ >= 0 && rx_error_.empty()) {
    // A peer that finishes on seeing our end is given one probe time-out for its end to arrive.
    const ngtcp2_tstamp grace_end = delivered_at_ + ngtcp2_conn_get_pto(conn_);
    // Delivered at 1000 ms with a probe time-out of 300 ms, the next look is at 1300 ms. By then
    // the test fails, no wake time is set, and the connection closes.
    if (now < grace_end) linger_wake_ = grace_end;
  }
  if (linger_wake_ != UINT64_MAX) {
    arm_timer();
    return;
  }
  close_by_application("QUIC connection closed by this endpoint");
}

bool ConnCore::owes_peer() {
  if (!conn_ || !handshake_done_) return false;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return false;
  // It closes by itself once its peer has everything, has acknowledged the end of its stream
  // and has had the acknowledgement of its own end.
  if (lingering_) return true;
  if (stream_id_ < 0 || tx_stopped_ || stream_closed_) return false;
  // With 500 bytes written and 400 acknowledged it owes. With all 500 acknowledged it owes only if
  // an end was asked for and is not yet delivered.
  return tx_.acked() < tx_.end() || (fin_wanted_ && !all_delivered());
}

void ConnCore::set_keep_alive(bool wanted) {
  if (!conn_ || !is_client_) return;
  ngtcp2_duration period = 0;  // 0 turns keep-alive off
  if (wanted) {
    // The shorter of the two announced time-outs applies; 0 announces none.
    ngtcp2_duration idle = endpoint_->idle_timeout();
    // Null until the peer's parameters are known; until then our own time-out decides.
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote && remote->max_idle_timeout > 0 && (idle == 0 || remote->max_idle_timeout < idle))
      idle = remote->max_idle_timeout;
    if (idle == 0) return;
    // Ours at 30 s and the peer's at 15 s give a PING after 5 s. The floor of 1 keeps a tiny
    // time-out from rounding to 0, which would switch keep-alive off.
    period = std::max<ngtcp2_duration>(idle / 3, 1);
  }
  ngtcp2_conn_set_keep_alive_timeout(conn_, period);
  // The new period can move ngtcp2's next expiry, so the timer is set again.
  arm_timer();
}

void ConnCore::on_refused() {
  // Once the handshake is done a refusal is ignored, and only other causes, such as the idle
  // time-out, end the connection.
  if (conn_ && !handshake_done_) die(std::system_category().message(ECONNREFUSED));
}

void ConnCore::reclaim() {
  if (stream_closed_) {
    // ngtcp2 has let go of the stream: nothing queued is needed any more.
    tx_.discard();
    return;
  }
  tx_.reclaim();
}

void ConnCore::after_events() {
  dirty_ = false;
  if (conn_) {
    reclaim();
    // Gives back connection-level credit for data of streams nobody reads; without it such data
    // would slowly close the window for the real stream.
    if (foreign_credit_ > 0) {
      ngtcp2_conn_extend_max_offset(conn_, foreign_credit_);
      foreign_credit_ = 0;
    }
    for (std::int64_t id : foreign_streams_) ngtcp2_conn_shutdown_stream(conn_, id, 0);
    foreign_streams_.clear();
  }
  // A waiter whose wait this batch ended continues here when it may run in this context, rather
  // than after a trip through its executor's queue. The first it writes leaves at once with this
  // batch's acknowledgements, the rest in a few batches, the last of them below.
  hold_flush();
  // A waiter may read, write or even end the connection, so conn_ is tested again below.
  waiters_.step_all(sync::Resume::Dispatch);
  // Lowered directly and not through release_flush, since the flush below happens whether or not
  // one is owed.
  --flush_holds_;
  if (conn_) {
    flush();
    check_linger();
    // Set after the flush, so the batch that completes the handshake does not yet count as quiet
    // and hold back its acknowledgement.
    if (handshake_done_) established_ = true;
  }
  // The exchange comes first in the condition, so the news is used up even on a client or a dead
  // connection. The server announces each handshake once.
  if (std::exchange(handshake_news_, false) && conn_ && !is_client_)
    endpoint_->on_handshake_done(shared_from_this());
  if (conn_) endpoint_->check_delivered();
}

std::optional<Expected<void, IoError>> ConnCore::step_ensure_stream() {
  if (stream_id_ >= 0) return Expected<void, IoError>{};
  if (!conn_) return Expected<void, IoError>(unexpected(io_error(error_)));
  // A server does not open the stream; it waits until cb_stream_open has noted the client's.
  if (!is_client_) return std::nullopt;
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // The peer's stream limit allows none yet, as before its parameters have arrived, so the step is
  // tried again later.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  if (rv != 0) return Expected<void, IoError>(unexpected(io_error(ngtcp2_strerror(rv))));
  stream_id_ = id;
  return Expected<void, IoError>{};
}

// The order of the tests matters: received bytes come first, then a reset, then the end (a count
// of 0), and last the connection's error. Data that arrived before a failure is thus still read.
std::optional<Expected<std::size_t, IoError>> ConnCore::step_read(MutBytes into) {
  bool post_credit = false;
  if (const std::size_t count = rx_.take(into, post_credit); count > 0) {
    // Already on the strand, so the credit is returned directly and post_credit is not needed.
    return_credit();
    return Expected<std::size_t, IoError>(count);
  }
  if (!rx_error_.empty()) return Expected<std::size_t, IoError>(unexpected(io_error(rx_error_)));
  if (rx_fin_) return Expected<std::size_t, IoError>(std::size_t{0});
  if (!conn_) return Expected<std::size_t, IoError>(unexpected(io_error(error_)));
  return std::nullopt;
}

void ConnCore::return_credit() {
  const std::uint64_t credit = rx_.take_credit();
  if (credit == 0 || !conn_) return;
  if (!stream_closed_) {
    // Each stream byte counts against both the stream's and the connection's window, so both are
    // extended. Once the stream is closed, only the connection's window is left to extend.
    ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, credit);
    ngtcp2_conn_extend_max_offset(conn_, credit);
    if (flush_holds_ > 0)
      credit_owed_ = true;
    else
      flush();
  } else {
    ngtcp2_conn_extend_max_offset(conn_, credit);
  }
}

std::optional<Expected<void, IoError>> ConnCore::step_write(ByteVector& head, ByteVector& tail) {
  if (!conn_) return Expected<void, IoError>(unexpected(io_error(error_)));
  if (fin_wanted_) return Expected<void, IoError>(unexpected(io_error("QUIC stream already finished")));
  if (tx_stopped_) return Expected<void, IoError>(unexpected(io_error("QUIC stream stopped by the peer")));
  // Tested before queueing, so the mark is not a hard limit: a write that finds one byte less than
  // send_high_water waiting is taken whole, whatever its size.
  if (tx_.unsent() >= send_high_water) return std::nullopt;
  if (head.empty() && tail.empty()) return Expected<void, IoError>{};
  // Head before tail, as this is the order of the bytes on the stream.
  tx_.queue(head);
  tx_.queue(tail);
  flush_or_owe();
  return Expected<void, IoError>{};
}

std::optional<bool> ConnCore::step_finish(bool& started) {
  // `started` belongs to the caller's operation, so a retried step only checks for delivery and
  // does not ask for the end again.
  if (!started) {
    started = true;
    if (conn_ && !fin_wanted_) {
      fin_wanted_ = true;
      flush();
    }
  }
  // The flush above may have ended the connection. False means it ended before the peer had
  // acknowledged everything.
  if (!conn_) return delivered_;
  if (all_delivered()) return true;
  return std::nullopt;
}

Link::Stats ConnCore::stats() {
  Link::Stats stats;
  if (!conn_) return stats;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  stats.smoothed_rtt_ns = cs.smoothed_rtt;
  stats.max_udp_payload = datagram_limit();
  return stats;
}

Expected<void, IoError> ConnCore::shutdown_stream(bool read, bool write, std::uint64_t code) {
  if (!conn_) return unexpected(io_error(error_));
  if (stream_id_ < 0) return unexpected(io_error("no QUIC stream"));
  int rv = 0;
  if (read) rv = ngtcp2_conn_shutdown_stream_read(conn_, stream_id_, code);
  // The write side is tried only if the read side did not fail, so rv holds the first failure.
  if (rv == 0 && write) rv = ngtcp2_conn_shutdown_stream_write(conn_, stream_id_, code);
  if (rv != 0) return unexpected(io_error(ngtcp2_strerror(rv)));
  flush();
  return {};
}

Expected<void, IoError> ConnCore::open_extra_stream(bool bidi) {
  if (!conn_) return unexpected(io_error(error_));
  std::int64_t id = -1;
  // Unlike in step_ensure_stream, a used-up stream limit is an error here and not a wait.
  // make_settings announces no unidirectional streams, so `bidi` false fails against a peer that
  // starts with those settings.
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv != 0) return unexpected(io_error(ngtcp2_strerror(rv)));
  return {};
}

}  // namespace lorq::quic::detail
