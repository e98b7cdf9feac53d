"""Both ends of the main road from a ctypes host, through liblorq.so alone: listen, bind with a
Python admission callback that completes the request from inside itself, accept in the
background and claim, open and submit on the client, the server's await, a partial result and
the result, the client's await, and the close from both sides. LORQ_TLS_DIR names the
directory with certificate.der and key.der."""
import ctypes
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lorq_ctypes as C  # noqa: E402

lib = C.declare_server(C.declare_transport(C.load()))
OK = (0, 0, 0, 0)
TOKEN_DELTA_SCHEMA = (0x1001, 3)
EVENT_SESSION_CLOSE, EVENT_FRAME_SUBMIT = 4, 5


def read_tls(name):
    with open(os.path.join(os.environ["LORQ_TLS_DIR"], name), "rb") as f:
        data = f.read()
    return (ctypes.c_uint8 * len(data)).from_buffer_copy(data)


def as_bytes(data):
    return C.Bytes(ctypes.cast(data, ctypes.POINTER(ctypes.c_uint8)), len(data))


class ServerRoad(unittest.TestCase):
    def setUp(self):
        self.certificate = read_tls("certificate.der")
        self.key = read_tls("key.der")
        self.requests = []

    def transport_params(self, endpoint, security):
        text = endpoint.encode()
        return C.TransportParams(transport_kind=1, endpoint=text, endpoint_len=len(text),
                                 security_config=security, timeout_ms=5000)

    def test_main_road(self):
        server_config, client_config, listener = C.TransportHandle(), C.TransportHandle(), C.TransportHandle()
        self.assertEqual(lib.lorq_transport_server_security_config_create(
            C.ServerSecurityConfigParams(1, 0, ctypes.cast(self.certificate, C.u8_ptr), len(self.certificate),
                                         ctypes.cast(self.key, C.u8_ptr), len(self.key)),
            ctypes.byref(server_config)).as_tuple(), OK)
        self.assertEqual(lib.lorq_transport_client_security_config_create(
            C.ClientSecurityConfigParams(1, 0, b"localhost", 9, ctypes.cast(self.certificate, C.u8_ptr),
                                         len(self.certificate)),
            ctypes.byref(client_config)).as_tuple(), OK)
        self.assertEqual(lib.lorq_transport_listen(self.transport_params("quic://127.0.0.1:0", server_config),
                                                   ctypes.byref(listener)).as_tuple(), OK)
        buffer, view = C.Handle(), C.Bytes()
        self.assertEqual(lib.lorq_transport_listener_endpoint(listener, ctypes.byref(buffer),
                                                              ctypes.byref(view)).as_tuple(), OK)
        endpoint = ctypes.string_at(view.ptr, view.len).decode()

        def begin(user_data, request_id, record):
            self.requests.append(ctypes.string_at(record.ptr, record.len))
            completion = C.PolicyCompletion(request_id=request_id, accept=1)
            return 0 if lib.lorq_server_policy_complete(completion).as_tuple() == OK else 1

        callback = C.POLICY_BEGIN(begin)  # kept alive for the server's whole life
        profiles = (ctypes.c_uint16 * 1)(2)
        bind = C.ServerBindParams(id=1, generation=1, listener=listener, profile_ids=profiles, profile_id_count=1,
                                  resume_token_length=24, max_in_flight=4, default_in_flight=2,
                                  open_ack_duration_ms=30000, resume_window_ms=120000, policy_begin=callback)
        server = C.Handle()
        self.assertEqual(lib.lorq_server_bind(bind, ctypes.byref(server)).as_tuple(), OK)
        pending = C.Handle()
        self.assertEqual(lib.lorq_server_accept_begin(C.AcceptParams(server, 50, 1, 0),
                                                      ctypes.byref(pending)).as_tuple(), OK)

        transport, connection, session = C.TransportHandle(), C.Handle(), C.Handle()
        self.assertEqual(lib.lorq_transport_connect(self.transport_params(endpoint, client_config),
                                                    ctypes.byref(transport)).as_tuple(), OK)
        self.assertEqual(lib.lorq_client_connect(C.ClientConnectParams(id=2, generation=1, transport=transport),
                                                 ctypes.byref(connection)).as_tuple(), OK)
        open_params = C.SessionOpenParams(connection=connection, id=3, generation=1, profile=2,
                                          schema_id=TOKEN_DELTA_SCHEMA[0], schema_version=TOKEN_DELTA_SCHEMA[1],
                                          requested_in_flight=2, open_param0=0x51)
        self.assertEqual(lib.lorq_client_open_session(open_params, ctypes.byref(session)).as_tuple(), OK)
        self.assertEqual(len(self.requests), 1)
        self.assertEqual(len(self.requests[0]), 48)
        self.assertEqual(self.requests[0][16], 0x51)

        self.assertEqual(lib.lorq_server_accept_wait(C.AcceptWaitParams(pending, 5000, 0)).as_tuple(), OK)
        accepted = C.AcceptedSession()
        self.assertEqual(lib.lorq_server_accept_claim(C.AcceptParams(pending, 4, 1, 0),
                                                      ctypes.byref(accepted)).as_tuple(), OK)
        self.assertEqual((accepted.session.kind, accepted.session.id, accepted.transport_kind), (2, 4, 1))
        server_session = accepted.session

        frame = bytearray(72) + b"road"
        frame[40] = 9  # operation id
        frame_buffer = (ctypes.c_uint8 * len(frame)).from_buffer(frame)
        operation = C.Handle()
        self.assertEqual(lib.lorq_client_submit(C.SubmitParams(session=session, operation_id=9, frame_id=1,
                                                               frame=frame_buffer, frame_len=len(frame)),
                                                ctypes.byref(operation)).as_tuple(), OK)

        def server_next():
            event, count = C.Event(), ctypes.c_uint64()
            status = lib.lorq_server_await_events(C.AwaitParams(server_session, 1, 5000, 0, 0),
                                                  ctypes.byref(event), 1, ctypes.byref(count))
            self.assertEqual(status.as_tuple(), OK)
            self.assertEqual(count.value, 1)
            return event

        def client_next():
            result = C.EventResult()
            self.assertEqual(lib.lorq_client_await_event(session, ctypes.byref(result)).as_tuple(), OK)
            return result.event

        submitted = server_next()
        self.assertEqual((submitted.kind, submitted.operation_id), (EVENT_FRAME_SUBMIT, 9))
        self.assertEqual(submitted.data_bytes()[72:], b"road")

        body = (ctypes.c_uint8 * 2)(ord("r"), ord("o"))
        out = C.EventResult()
        self.assertEqual(lib.lorq_server_send_partial_result(
            C.PartialResultParams(operation=submitted.operation, operation_id=9, body_bytes=2, body=body, body_len=2),
            ctypes.byref(out)).as_tuple(), OK)
        self.assertEqual((out.status.as_tuple(), out.has_event), (OK, 0))
        partial = client_next()
        self.assertEqual((partial.kind, partial.data_bytes()[40:]), (C.EVENT_PARTIAL_RESULT, b"ro"))

        result = (ctypes.c_uint8 * 68)(*([0] * 64 + list(b"ROAD")))
        self.assertEqual(lib.lorq_server_send_result(C.SendResultParams(submitted.operation, result, 68)).as_tuple(),
                         OK)
        pushed = client_next()
        self.assertEqual((pushed.kind, pushed.data_bytes()[64:]), (C.EVENT_RESULT_PUSH, b"ROAD"))
        self.assertEqual(server_next().kind, C.EVENT_LOCAL_LIFECYCLE)

        closed = {}
        closer = threading.Thread(target=lambda: closed.setdefault("status", lib.lorq_client_close(session)))
        closer.start()
        self.assertEqual(server_next().kind, EVENT_SESSION_CLOSE)
        self.assertEqual(lib.lorq_server_close(server_session).as_tuple(), OK)
        closer.join()
        self.assertEqual(closed["status"].as_tuple(), OK)

        self.assertEqual(lib.lorq_client_close_connection(connection).as_tuple(), OK)
        self.assertEqual(lib.lorq_client_close_connection(server).as_tuple(), OK)
        self.assertEqual(lib.lorq_transport_runtime_shutdown().as_tuple(), OK)


if __name__ == "__main__":
    unittest.main()
