// Transport exports: security configurations, connect, listen, accept, close, listener endpoint,
// probe, packet batches and the runtime shutdown.

#include "lorq-ffi/arguments.h"
#include "lorq-ffi/export_guard.h"
#include "lorq-ffi/handle_store.h"
#include "lorq-ffi/status.h"
#include "lorq-ffi/transport_store.h"
#include "lorq/lorq.h"

using lorq::ffi::not_built;
using lorq::ffi::run_export;

namespace lorq::ffi {
namespace {

constexpr std::uint32_t kTransportKindMax = LORQ_TRANSPORT_WEBSOCKET;

// A transport kind other than QUIC: unknown (1,0,0,107), or known but not available here
// (1,0,0,unavailable).
lorq_status check_transport_kind(std::uint32_t kind, std::uint32_t unavailable) {
  if (kind == 0 || kind > kTransportKindMax) return argument_status(107);
  if (kind != LORQ_TRANSPORT_QUIC) return argument_status(unavailable);
  return kStatusOk;
}

lorq_status create_client_security_config(const lorq_client_security_config_params& params,
                                          lorq_transport_handle* out) {
  if (out == nullptr || params.reserved != 0) return argument_status(113);
  if (auto kind = check_transport_kind(params.transport_kind, 114); !is_ok(kind)) return kind;
  auto server_name = copy_utf8_argument(params.server_name, params.server_name_len, 115);
  if (!server_name) return server_name.error();
  auto certificate = copy_bytes_argument(params.trusted_certificate_der, params.trusted_certificate_der_len);
  if (!certificate) return certificate.error();
  if (certificate->empty()) return argument_status(117);
  if (server_name->empty()) return argument_status(117);
  *out = transport_store().insert(
      kTransportSecurityConfigKind,
      ClientSecurityConfig{LORQ_TRANSPORT_QUIC, std::move(*server_name), std::move(*certificate)});
  return kStatusOk;
}

lorq_status create_server_security_config(const lorq_server_security_config_params& params,
                                          lorq_transport_handle* out) {
  if (out == nullptr || params.reserved != 0) return argument_status(118);
  if (auto kind = check_transport_kind(params.transport_kind, 119); !is_ok(kind)) return kind;
  auto certificate = copy_bytes_argument(params.certificate_der, params.certificate_der_len);
  if (!certificate) return certificate.error();
  auto key = copy_bytes_argument(params.private_key_pkcs8_der, params.private_key_pkcs8_der_len);
  if (!key) return key.error();
  if (key->empty()) return argument_status(122);
  if (certificate->empty()) return argument_status(122);
  *out = transport_store().insert(kTransportSecurityConfigKind,
                                  ServerSecurityConfig{LORQ_TRANSPORT_QUIC, std::move(*certificate), std::move(*key)});
  return kStatusOk;
}

lorq_status listener_endpoint(const lorq_transport_handle& listener, lorq_handle* buffer_out, lorq_bytes* view_out) {
  if (buffer_out == nullptr || view_out == nullptr) return argument_status(135);
  // The transport store's lock is released before the handle store's is taken.
  auto text = transport_store().listener_endpoint_text(listener);
  if (!text) return text.error();
  auto buffer = insert_buffer_locked(ByteVector(text->begin(), text->end()));
  if (!buffer) return buffer.error();
  *buffer_out = buffer->first;
  *view_out = buffer->second;
  return kStatusOk;
}

}  // namespace
}  // namespace lorq::ffi

extern "C" lorq_status lorq_transport_client_security_config_create(
    lorq_client_security_config_params params, lorq_transport_handle* out) {
  return run_export([&] { return lorq::ffi::create_client_security_config(params, out); });
}

extern "C" lorq_status lorq_transport_server_security_config_create(
    lorq_server_security_config_params params, lorq_transport_handle* out) {
  return run_export([&] { return lorq::ffi::create_server_security_config(params, out); });
}

extern "C" lorq_status lorq_transport_connect(lorq_transport_params, lorq_transport_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_listen(lorq_transport_params, lorq_transport_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_accept(lorq_transport_accept_params, lorq_transport_handle*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_close(lorq_transport_handle) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_listener_endpoint(lorq_transport_handle listener, lorq_handle* buffer_out,
                                                        lorq_bytes* view_out) {
  return run_export([&] { return lorq::ffi::listener_endpoint(listener, buffer_out, view_out); });
}

extern "C" lorq_status lorq_transport_probe(lorq_transport_probe_params,
                                            lorq_transport_probe_result*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_read_batch(lorq_transport_read_params,
                                                 lorq_transport_read_result*) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_write_batch(lorq_transport_write_params) {
  return run_export([] { return not_built(); });
}

extern "C" lorq_status lorq_transport_runtime_shutdown(void) {
  return run_export([] { return not_built(); });
}
