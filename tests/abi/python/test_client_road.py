"""The client road from a ctypes host: transport connect, client connect, open, submit, partial
results and result through await, cancel, a batch, the recovery ticket and resume on a new
connection. The server is the helper process on the C++ runtime named by LORQ_TEST_SERVER,
started here and stopped by its process id."""
import ctypes
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lorq_ctypes as C  # noqa: E402

lib = C.load()
OK = (0, 0, 0, 0)
HELD = 1000  # the helper holds these operations and answers their cancel with a drop reason
TOKEN_DELTA_SCHEMA = (0x1001, 3)


class Records(unittest.TestCase):
    def test_sizes(self):
        for record, size in [(C.TransportHandle, 24), (C.ClientSecurityConfigParams, 40),
                             (C.TransportParams, 64), (C.ClientConnectParams, 40),
                             (C.SessionOpenParams, 88), (C.SessionResumeParams, 104),
                             (C.SubmitParams, 72), (C.CancelParams, 32), (C.AwaitParams, 40),
                             (C.Event, 200), (C.EventResult, 224)]:
            with self.subTest(record=record.__name__):
                self.assertEqual(ctypes.sizeof(record), size)
        self.assertEqual(C.Event.wire_session_id.offset, 176)
        self.assertEqual(C.Event.operation_frame_id.offset, 192)
        self.assertEqual(C.EventResult.event.offset, 24)


class ClientRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = subprocess.Popen([os.environ["LORQ_TEST_SERVER"]], stdout=subprocess.PIPE, text=True)
        fields = dict(item.split("=", 1) for item in cls.server.stdout.readline().split())
        cls.port = int(fields["port"])
        cls.pid = int(fields["pid"])
        cls.certificate = bytes.fromhex(fields["cert"])
        cls.next_id = 1

        config = C.ClientSecurityConfigParams()
        config.transport_kind = 1
        config.server_name = b"localhost"
        config.server_name_len = 9
        cls.der = (ctypes.c_uint8 * len(cls.certificate)).from_buffer_copy(cls.certificate)
        config.trusted_certificate_der = ctypes.cast(cls.der, C.u8_ptr)
        config.trusted_certificate_der_len = len(cls.certificate)
        cls.security = C.TransportHandle()
        status = lib.lorq_transport_client_security_config_create(config, ctypes.byref(cls.security))
        assert status.as_tuple() == OK, status.as_tuple()

    @classmethod
    def tearDownClass(cls):
        os.kill(cls.pid, signal.SIGTERM)
        cls.server.wait(timeout=30)
        cls.server.stdout.close()

    def new_id(self):
        ClientRoad.next_id += 1
        return ClientRoad.next_id

    def connect(self):
        endpoint = b"quic://127.0.0.1:%d" % self.port
        params = C.TransportParams(transport_kind=1, endpoint=endpoint, endpoint_len=len(endpoint),
                                   security_config=self.security, timeout_ms=10000)
        transport = C.TransportHandle()
        self.assertEqual(lib.lorq_transport_connect(params, ctypes.byref(transport)).as_tuple(), OK)
        connection = C.Handle()
        connect = C.ClientConnectParams(id=self.new_id(), generation=1, transport=transport)
        self.assertEqual(lib.lorq_client_connect(connect, ctypes.byref(connection)).as_tuple(), OK)
        return connection

    def open_params(self, connection, allow_resume=0):
        return C.SessionOpenParams(connection=connection, id=self.new_id(), generation=1, profile=2,
                                   schema_id=TOKEN_DELTA_SCHEMA[0], schema_version=TOKEN_DELTA_SCHEMA[1],
                                   requested_in_flight=2, allow_resume=allow_resume)

    def open(self, connection, allow_resume=0):
        session = C.Handle()
        params = self.open_params(connection, allow_resume)
        self.assertEqual(lib.lorq_client_open_session(params, ctypes.byref(session)).as_tuple(), OK)
        return session

    def submit(self, session, operation, frame, payload=b""):
        record = bytearray(72)
        record[40:48] = operation.to_bytes(8, "little")
        data = bytes(record) + payload
        buffer = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
        params = C.SubmitParams(session=session, operation_id=operation, frame_id=frame,
                                frame=ctypes.cast(buffer, C.u8_ptr), frame_len=len(data))
        handle = C.Handle()
        self.assertEqual(lib.lorq_client_submit(params, ctypes.byref(handle)).as_tuple(), OK)
        return handle

    def await_one(self, session):
        result = C.EventResult()
        self.assertEqual(lib.lorq_client_await_event(session, ctypes.byref(result)).as_tuple(), OK)
        self.assertEqual(result.status.as_tuple(), OK)
        self.assertEqual(result.has_event, 1)
        return result.event

    def stream(self, session, operation, frame, payload):
        handle = self.submit(session, operation, frame, payload)
        for k in range(2):
            event = self.await_one(session)
            self.assertEqual(event.kind, C.EVENT_PARTIAL_RESULT)
            self.assertEqual((event.operation.id, event.operation_id, event.frame_id), (handle.id, operation, frame))
            self.assertEqual(event.data_bytes()[40:], payload + bytes([k]))
        event = self.await_one(session)
        self.assertEqual(event.kind, C.EVENT_RESULT_PUSH)
        self.assertEqual(event.operation.id, handle.id)
        self.assertEqual(event.data_bytes()[64:], payload[::-1])

    def test_open_stream_cancel_batch_close(self):
        connection = self.connect()
        session = self.open(connection)
        wire_id = ctypes.c_uint32()
        self.assertEqual(lib.lorq_session_id(session, ctypes.byref(wire_id)).as_tuple(), OK)
        self.stream(session, 1, 1, b"abc")

        held = self.submit(session, HELD, 2)
        self.assertEqual(lib.lorq_client_cancel(C.CancelParams(session=session, frame_id=2)).as_tuple(), OK)
        events = (C.Event * 4)()
        count = ctypes.c_uint64()
        seen = []
        while len(seen) < 2:
            params = C.AwaitParams(session=session, max_events=0, timeout_ms=5000)
            self.assertEqual(lib.lorq_client_await_events(params, events, 4, ctypes.byref(count)).as_tuple(), OK)
            # Copies: the next call writes over the array, and the events may come one per call.
            seen += [C.Event.from_buffer_copy(events[i]) for i in range(count.value)]
        self.assertEqual([e.kind for e in seen], [C.EVENT_LOCAL_LIFECYCLE, C.EVENT_RESULT_END])
        self.assertEqual(seen[0].data_bytes(), bytes([5]))
        self.assertTrue(all(e.operation.id == held.id and e.wire_session_id == wire_id.value for e in seen))

        self.assertEqual(lib.lorq_client_close(session).as_tuple(), OK)
        self.assertEqual(lib.lorq_client_close(session).as_tuple(), (2, 5, 0, 2))
        self.assertEqual(lib.lorq_client_close_connection(connection).as_tuple(), OK)

    def test_ticket_resumes_on_a_new_connection(self):
        first = self.connect()
        session = self.open(first, allow_resume=1)
        buffer, view = C.Handle(), C.Bytes()
        self.assertEqual(lib.lorq_client_session_recovery_ticket(session, ctypes.byref(buffer),
                                                                 ctypes.byref(view)).as_tuple(), OK)
        ticket = ctypes.string_at(view.ptr, view.len)
        self.assertEqual(ticket[:4], b"WBXL")
        self.assertEqual(lib.lorq_client_close_connection(first).as_tuple(), OK)

        second = self.connect()
        kept = (ctypes.c_uint8 * len(ticket)).from_buffer_copy(ticket)
        params = C.SessionResumeParams(open=self.open_params(second),
                                       ticket=C.Bytes(ctypes.cast(kept, C.u8_ptr), len(ticket)))
        resumed, outcome = C.Handle(), C.RecoveryOutcome()
        for _ in range(100):  # the server may not have seen the first connection go yet
            status = lib.lorq_client_resume_session(params, ctypes.byref(resumed), ctypes.byref(outcome)).as_tuple()
            if status == OK:
                break
            time.sleep(0.02)
        self.assertEqual(status, OK)
        self.assertEqual(outcome.outcome, 2)
        self.stream(resumed, 1, 1, b"xy")
        self.assertEqual(lib.lorq_client_close(resumed).as_tuple(), OK)
        self.assertEqual(lib.lorq_client_close_connection(second).as_tuple(), OK)


if __name__ == "__main__":
    unittest.main()
