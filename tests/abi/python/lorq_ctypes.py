"""The C records and exports of liblorq.so as ctypes declarations, for the Python host tests.

ctypes.CDLL releases the GIL while an export runs, so a blocking export does not hold up other
Python threads. The library path comes from the LORQ_LIBRARY environment variable.
"""
import ctypes
import os


class Status(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_uint32),
        ("category", ctypes.c_uint32),
        ("aux", ctypes.c_uint32),
        ("detail", ctypes.c_uint32),
    ]

    def as_tuple(self):
        return (self.code, self.category, self.aux, self.detail)


class Bytes(ctypes.Structure):
    _fields_ = [("ptr", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_uint64)]


class Handle(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_uint32),
        ("id", ctypes.c_uint64),
        ("generation", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


class Capabilities(ctypes.Structure):
    _fields_ = [("u16", ctypes.c_uint16 * 11), ("u32_at_24", ctypes.c_uint32),
                ("u64_at_32", ctypes.c_uint64)]


class SchemaDescriptor(ctypes.Structure):
    _fields_ = [
        ("schema_id", ctypes.c_uint32),
        ("schema_version", ctypes.c_uint32),
        ("compatibility", ctypes.c_uint16),
        ("schema_flags", ctypes.c_uint16),
        ("schema_param0", ctypes.c_uint8),
        ("schema_param1", ctypes.c_uint8),
        ("reserved0", ctypes.c_uint16),
        ("schema_param2", ctypes.c_uint32),
        ("schema_param3", ctypes.c_uint16),
        ("schema_param4", ctypes.c_uint16),
        ("identity", ctypes.c_uint64),
    ]


u8, u16, u32, u64 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64
u8_ptr = ctypes.POINTER(ctypes.c_uint8)


class SessionOpenParams(ctypes.Structure):
    _fields_ = [("connection", Handle), ("requested_session_id", u32), ("unused", u32), ("id", u64),
                ("generation", u32), ("profile", u16), ("session_priority_class", u8),
                ("allow_resume", u8), ("schema_id", u32), ("schema_version", u32),
                ("open_param0", u32), ("requested_in_flight", u16), ("reserved", u16),
                ("open_param1", u32), ("resume_token_capacity", u32),
                ("cache_object_kinds", ctypes.POINTER(u32)), ("cache_object_kind_count", u64)]


class SessionResumeParams(ctypes.Structure):
    _fields_ = [("open", SessionOpenParams), ("ticket", Bytes)]


class RecoveryOutcome(ctypes.Structure):
    _fields_ = [("outcome", u32), ("value", u32)]


class SubmitParams(ctypes.Structure):
    _fields_ = [("session", Handle), ("operation_id", u64), ("frame_id", u32), ("flags", u32),
                ("header_aux", u32), ("unused", u32), ("trace_id", u64), ("frame", u8_ptr),
                ("frame_len", u64)]


class CancelParams(ctypes.Structure):
    _fields_ = [("session", Handle), ("frame_id", u32), ("unused", u32)]


class AwaitParams(ctypes.Structure):
    _fields_ = [("session", Handle), ("max_events", u32), ("timeout_ms", u32), ("reserved0", u32),
                ("reserved1", u32)]


class Event(ctypes.Structure):
    _fields_ = [("kind", u32), ("padding0", u32), ("from_packet", u8), ("version", u8),
                ("wire_format", u8), ("message_type", u8), ("flags", u32), ("session_id", u32),
                ("frame_id", u32), ("header_aux", u32), ("trace_id", u64), ("connection", Handle),
                ("session", Handle), ("operation", Handle), ("buffer", Handle), ("data", Bytes),
                ("reserved0", u64), ("reserved1", u64), ("connection_id", u64),
                ("wire_session_id", u32), ("operation_id", u64), ("operation_frame_id", u32)]

    def data_bytes(self):
        return ctypes.string_at(self.data.ptr, self.data.len) if self.data.len else b""


class EventResult(ctypes.Structure):
    _fields_ = [("status", Status), ("has_event", u8), ("event", Event)]


# Event kinds
EVENT_RESULT_PUSH, EVENT_RESULT_END, EVENT_PARTIAL_RESULT, EVENT_LOCAL_LIFECYCLE = 6, 7, 12, 14


def _declare(lib, name, argtypes):
    function = getattr(lib, name)
    function.argtypes = argtypes
    function.restype = Status


def load():
    lib = ctypes.CDLL(os.environ["LORQ_LIBRARY"])
    lib.lorq_current_protocol_version.argtypes = []
    lib.lorq_current_protocol_version.restype = ctypes.c_uint16
    lib.lorq_runtime_capabilities.argtypes = []
    lib.lorq_runtime_capabilities.restype = Capabilities
    lib.lorq_buffer_acquire_copy.argtypes = [Bytes, ctypes.POINTER(Handle), ctypes.POINTER(Bytes)]
    lib.lorq_buffer_acquire_copy.restype = Status
    lib.lorq_buffer_view.argtypes = [Handle, ctypes.POINTER(Bytes)]
    lib.lorq_buffer_view.restype = Status
    lib.lorq_buffer_release.argtypes = [Handle]
    lib.lorq_buffer_release.restype = Status
    lib.lorq_schema_registry_create.argtypes = [ctypes.POINTER(Handle)]
    lib.lorq_schema_registry_create.restype = Status
    lib.lorq_schema_registry_lookup.argtypes = [Handle, ctypes.c_uint32, ctypes.c_uint32,
                                                ctypes.POINTER(SchemaDescriptor)]
    lib.lorq_schema_registry_lookup.restype = Status
    lib.lorq_schema_registry_release.argtypes = [Handle]
    lib.lorq_schema_registry_release.restype = Status
    lib.lorq_session_id.argtypes = [Handle, ctypes.POINTER(ctypes.c_uint32)]
    lib.lorq_session_id.restype = Status
    P = ctypes.POINTER
    for name, argtypes in [
        ("lorq_transport_client_security_config_create", [ClientSecurityConfigParams, P(TransportHandle)]),
        ("lorq_transport_connect", [TransportParams, P(TransportHandle)]),
        ("lorq_client_connect", [ClientConnectParams, P(Handle)]),
        ("lorq_client_open_session", [SessionOpenParams, P(Handle)]),
        ("lorq_client_resume_session", [SessionResumeParams, P(Handle), P(RecoveryOutcome)]),
        ("lorq_client_submit", [SubmitParams, P(Handle)]),
        ("lorq_client_cancel", [CancelParams]),
        ("lorq_client_close", [Handle]),
        ("lorq_client_close_connection", [Handle]),
        ("lorq_client_session_recovery_ticket", [Handle, P(Handle), P(Bytes)]),
        ("lorq_client_await_event", [Handle, P(EventResult)]),
        ("lorq_client_await_events", [AwaitParams, P(Event), u64, P(u64)]),
    ]:
        _declare(lib, name, argtypes)
    return lib


# ---- transports

class TransportHandle(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_uint32),
        ("id", ctypes.c_uint64),
        ("generation", ctypes.c_uint32),
        ("tag", ctypes.c_uint32),
    ]


class TransportParams(ctypes.Structure):
    _fields_ = [
        ("transport_kind", ctypes.c_uint32),
        ("reserved0", ctypes.c_uint32),
        ("endpoint", ctypes.c_char_p),
        ("endpoint_len", ctypes.c_uint64),
        ("security_config", TransportHandle),
        ("max_packet_size", ctypes.c_uint64),
        ("timeout_ms", ctypes.c_uint32),
        ("reserved1", ctypes.c_uint32),
    ]


class ClientSecurityConfigParams(ctypes.Structure):
    _fields_ = [
        ("transport_kind", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("server_name", ctypes.c_char_p),
        ("server_name_len", ctypes.c_uint64),
        ("trusted_certificate_der", ctypes.POINTER(ctypes.c_uint8)),
        ("trusted_certificate_der_len", ctypes.c_uint64),
    ]



class TransportAcceptParams(ctypes.Structure):
    _fields_ = [("listener", TransportHandle), ("timeout_ms", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32)]


class TransportProbeParams(ctypes.Structure):
    _fields_ = [("transport", TransportParams), ("probe_count", ctypes.c_uint32),
                ("probe_payload_bytes", ctypes.c_uint32)]


class TransportProbeResult(ctypes.Structure):
    _fields_ = [
        ("probes_sent", ctypes.c_uint32),
        ("probes_acknowledged", ctypes.c_uint32),
        ("median_bytes_per_second", ctypes.c_uint64),
        ("median_rtt_us", ctypes.c_uint64),
    ]


class TransportReadParams(ctypes.Structure):
    _fields_ = [
        ("connection", TransportHandle),
        ("max_packets", ctypes.c_uint32),
        ("timeout_ms", ctypes.c_uint32),
        ("max_bytes", ctypes.c_uint64),
    ]


class TransportReadResult(ctypes.Structure):
    _fields_ = [("buffer", Handle), ("data", Bytes), ("packet_count", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32)]


class TransportWriteParams(ctypes.Structure):
    _fields_ = [
        ("connection", TransportHandle),
        ("frames", ctypes.POINTER(Bytes)),
        ("frame_count", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


class ServerSecurityConfigParams(ctypes.Structure):
    _fields_ = [
        ("transport_kind", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("certificate_der", ctypes.POINTER(ctypes.c_uint8)),
        ("certificate_der_len", ctypes.c_uint64),
        ("private_key_pkcs8_der", ctypes.POINTER(ctypes.c_uint8)),
        ("private_key_pkcs8_der_len", ctypes.c_uint64),
    ]


class ClientConnectParams(ctypes.Structure):
    _fields_ = [("id", u64), ("generation", u32), ("reserved", u32), ("transport", TransportHandle)]


def declare_transport(lib):
    """Declares the transport exports on a loaded library."""
    out = ctypes.POINTER
    signatures = {
        "lorq_transport_client_security_config_create": [ClientSecurityConfigParams, out(TransportHandle)],
        "lorq_transport_server_security_config_create": [ServerSecurityConfigParams, out(TransportHandle)],
        "lorq_transport_connect": [TransportParams, out(TransportHandle)],
        "lorq_transport_listen": [TransportParams, out(TransportHandle)],
        "lorq_transport_accept": [TransportAcceptParams, out(TransportHandle)],
        "lorq_transport_close": [TransportHandle],
        "lorq_transport_listener_endpoint": [TransportHandle, out(Handle), out(Bytes)],
        "lorq_transport_probe": [TransportProbeParams, out(TransportProbeResult)],
        "lorq_transport_read_batch": [TransportReadParams, out(TransportReadResult)],
        "lorq_transport_write_batch": [TransportWriteParams],
        "lorq_transport_runtime_shutdown": [],
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = Status
    return lib


# ---- server

POLICY_BEGIN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint64, Bytes)


class ServerBindParams(ctypes.Structure):
    _fields_ = [("id", u64), ("generation", u32), ("reserved", u32), ("listener", TransportHandle),
                ("profile_ids", ctypes.POINTER(u16)), ("profile_id_count", u64),
                ("cache_object_kinds", ctypes.POINTER(u32)), ("cache_object_kind_count", u64),
                ("hello_limit_u64", u64), ("hello_limit_u32", u32), ("resume_token_length", u32),
                ("max_in_flight", u16), ("default_in_flight", u16), ("open_ack_duration_ms", u32),
                ("resume_window_ms", u32), ("unused", u32), ("schema_registry", Handle),
                ("policy_user_data", ctypes.c_void_p), ("policy_begin", POLICY_BEGIN)]


class PolicyCompletion(ctypes.Structure):
    _fields_ = [("request_id", u64), ("accept", u8), ("reserved", u8 * 3), ("reject_code", u32),
                ("diagnostic", Bytes)]


class SendResultParams(ctypes.Structure):
    _fields_ = [("operation", Handle), ("result", u8_ptr), ("result_len", u64)]


class PartialResultParams(ctypes.Structure):
    _fields_ = [("operation", Handle), ("operation_id", u64), ("partial_data0", u8 * 8), ("object_id", u64),
                ("partial_data1", u8 * 8), ("body_bytes", u32), ("partial_flags", u32), ("body", u8_ptr),
                ("body_len", u64)]


class AcceptParams(ctypes.Structure):
    _fields_ = [("source", Handle), ("id", u64), ("generation", u32), ("timeout_ms", u32)]


class AcceptWaitParams(ctypes.Structure):
    _fields_ = [("pending_accept", Handle), ("timeout_ms", u32), ("reserved", u32)]


class AcceptedSession(ctypes.Structure):
    _fields_ = [("session", Handle), ("transport_kind", u32), ("reserved", u32)]


def declare_server(lib):
    """Declares the server, policy and accept exports, and the server await, on a loaded library."""
    out = ctypes.POINTER
    signatures = {
        "lorq_server_bind": [ServerBindParams, out(Handle)],
        "lorq_server_policy_complete": [PolicyCompletion],
        "lorq_server_close": [Handle],
        "lorq_server_send_result": [SendResultParams],
        "lorq_server_send_partial_result": [PartialResultParams, out(EventResult)],
        "lorq_server_accept": [AcceptParams, out(Handle)],
        "lorq_server_accept_begin": [AcceptParams, out(Handle)],
        "lorq_server_accept_wait": [AcceptWaitParams],
        "lorq_server_accept_claim": [AcceptParams, out(AcceptedSession)],
        "lorq_server_accept_release": [Handle],
        "lorq_server_await_events": [AwaitParams, out(Event), u64, out(u64)],
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = Status
    return lib
