"""Python host of liblorq.so: records as ctypes sees them and exports called through ctypes."""
import ctypes
import os
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lorq_ctypes  # noqa: E402


def thread_count():
    return len(os.listdir("/proc/self/task"))


THREADS_BEFORE_LOAD = thread_count()
lib = lorq_ctypes.declare_transport(lorq_ctypes.load())
THREADS_AFTER_LOAD = thread_count()
OK = (0, 0, 0, 0)


class Records(unittest.TestCase):
    def test_sizes_and_offsets(self):
        cases = [
            (lorq_ctypes.Status, 16, {"code": 0, "category": 4, "aux": 8, "detail": 12}),
            (lorq_ctypes.Bytes, 16, {"ptr": 0, "len": 8}),
            (lorq_ctypes.Handle, 24, {"kind": 0, "id": 8, "generation": 16, "reserved": 20}),
            (lorq_ctypes.Capabilities, 40, {"u16": 0, "u32_at_24": 24, "u64_at_32": 32}),
        ]
        for record, size, offsets in cases:
            with self.subTest(record=record.__name__):
                self.assertEqual(ctypes.sizeof(record), size)
                for field, offset in offsets.items():
                    self.assertEqual(getattr(record, field).offset, offset, field)


class Exports(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(lib.lorq_current_protocol_version(), 1)
        capabilities = lib.lorq_runtime_capabilities()
        self.assertEqual(list(capabilities.u16), [4, 4, 0, 0, 1, 1, 0, 0, 4, 26, 0])
        self.assertEqual(capabilities.u32_at_24, 1)
        self.assertEqual(capabilities.u64_at_32, 0x1E3FFF)

    def test_status_records_come_back_by_value(self):
        # The first argument check of each export.
        cases = [
            ("null outputs", lambda: lib.lorq_buffer_acquire_copy(lorq_ctypes.Bytes(), None, None),
             (1, 0, 0, 44)),
            ("zero handle", lambda: lib.lorq_buffer_release(lorq_ctypes.Handle()), (2, 5, 0, 5)),
            ("null output", lambda: lib.lorq_session_id(lorq_ctypes.Handle(), None),
             (1, 0, 0, 177)),
        ]
        for name, call, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(call().as_tuple(), expected)

    def test_buffer_copy_view_release(self):
        data = (ctypes.c_uint8 * 3)(1, 2, 3)
        handle, view = lorq_ctypes.Handle(), lorq_ctypes.Bytes()
        source = lorq_ctypes.Bytes(ctypes.cast(data, ctypes.POINTER(ctypes.c_uint8)), 3)
        self.assertEqual(lib.lorq_buffer_acquire_copy(source, ctypes.byref(handle), ctypes.byref(view)).as_tuple(),
                         (0, 0, 0, 0))
        self.assertEqual((handle.kind, handle.generation, handle.reserved), (5, 1, 0))
        data[0] = 9
        self.assertEqual(lib.lorq_buffer_view(handle, ctypes.byref(view)).as_tuple(), (0, 0, 0, 0))
        self.assertEqual(bytes(view.ptr[:view.len]), b"\x01\x02\x03")
        self.assertEqual(lib.lorq_buffer_release(handle).as_tuple(), (0, 0, 0, 0))
        self.assertEqual(lib.lorq_buffer_view(handle, ctypes.byref(view)).as_tuple(), (2, 5, 0, 5))

    def test_schema_registry_holds_the_token_delta_schema(self):
        registry, found = lorq_ctypes.Handle(), lorq_ctypes.SchemaDescriptor()
        self.assertEqual(ctypes.sizeof(lorq_ctypes.SchemaDescriptor), 32)
        self.assertEqual(lib.lorq_schema_registry_create(ctypes.byref(registry)).as_tuple(), (0, 0, 0, 0))
        self.assertEqual(lib.lorq_schema_registry_lookup(registry, 0x1001, 3, ctypes.byref(found)).as_tuple(),
                         (0, 0, 0, 0))
        self.assertEqual((found.compatibility, found.schema_param4), (2, 2))
        self.assertEqual(found.identity.to_bytes(8, "big"), b"lorqtok3")
        self.assertEqual(lib.lorq_schema_registry_release(registry).as_tuple(), (0, 0, 0, 0))
        self.assertEqual(lib.lorq_schema_registry_release(registry).as_tuple(), (2, 5, 0, 6))

    def test_loading_and_constant_calls_start_no_thread(self):
        self.assertEqual(THREADS_AFTER_LOAD, THREADS_BEFORE_LOAD)
        lib.lorq_current_protocol_version()
        lib.lorq_runtime_capabilities()
        self.assertEqual(thread_count(), THREADS_BEFORE_LOAD)


def packet(message_type, frame_id, metadata, body):
    """A whole packet on session 1: the 40-byte header, the metadata, the body."""
    header = b"LORQ" + bytes([1, 0, message_type, 40]) + struct.pack(
        "<IIIIIIQ", 0, len(metadata), len(body), 1, frame_id, 0, 0)
    return header + metadata + body


def bytes_array(chunks):
    """A lorq_bytes array over the chunks; the buffers are returned to keep them alive."""
    buffers = [ctypes.create_string_buffer(chunk, len(chunk)) for chunk in chunks]
    array = (lorq_ctypes.Bytes * len(chunks))()
    for item, buffer, chunk in zip(array, buffers, chunks):
        item.ptr = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_uint8))
        item.len = len(chunk)
    return array, buffers


def split_batch(result):
    """The packets of a read-batch buffer: u32 little-endian lengths, each followed by a packet."""
    data = ctypes.string_at(result.data.ptr, result.data.len)
    packets, at = [], 0
    while at < len(data):
        (length,) = struct.unpack_from("<I", data, at)
        packets.append(data[at + 4:at + 4 + length])
        at += 4 + length
    return packets


@unittest.skipUnless(os.environ.get("LORQ_TLS_DIR"), "LORQ_TLS_DIR names no certificate directory")
class TransportRoad(unittest.TestCase):
    """Listen, connect, accept, batches both ways, a probe and closing, through ctypes."""

    def setUp(self):
        directory = os.environ["LORQ_TLS_DIR"]
        with open(os.path.join(directory, "certificate.der"), "rb") as f:
            self.certificate = f.read()
        with open(os.path.join(directory, "key.der"), "rb") as f:
            self.key = f.read()
        self.cert_buffer = (ctypes.c_uint8 * len(self.certificate)).from_buffer_copy(self.certificate)
        self.key_buffer = (ctypes.c_uint8 * len(self.key)).from_buffer_copy(self.key)

    def tearDown(self):
        self.assertEqual(lib.lorq_transport_runtime_shutdown().as_tuple(), OK)

    def params(self, endpoint, security):
        p = lorq_ctypes.TransportParams()
        p.transport_kind = 1
        p.endpoint = endpoint
        p.endpoint_len = len(endpoint)
        p.security_config = security
        p.timeout_ms = 5000
        return p

    def read(self, connection, max_packets=0):
        p = lorq_ctypes.TransportReadParams(connection, max_packets, 5000, 0)
        result = lorq_ctypes.TransportReadResult()
        status = lib.lorq_transport_read_batch(p, ctypes.byref(result)).as_tuple()
        return status, (split_batch(result) if status == OK else [])

    def write(self, connection, chunks):
        array, buffers = bytes_array(chunks)
        p = lorq_ctypes.TransportWriteParams(connection, array, len(chunks), 0)
        status = lib.lorq_transport_write_batch(p).as_tuple()
        del buffers
        return status

    def test_main_road(self):
        server_config, client_config = lorq_ctypes.TransportHandle(), lorq_ctypes.TransportHandle()
        sp = lorq_ctypes.ServerSecurityConfigParams(1, 0, self.cert_buffer, len(self.certificate),
                                                    self.key_buffer, len(self.key))
        cp = lorq_ctypes.ClientSecurityConfigParams(1, 0, b"localhost", 9, self.cert_buffer,
                                                    len(self.certificate))
        self.assertEqual(lib.lorq_transport_server_security_config_create(sp, ctypes.byref(server_config)).as_tuple(), OK)
        self.assertEqual(lib.lorq_transport_client_security_config_create(cp, ctypes.byref(client_config)).as_tuple(), OK)

        listener = lorq_ctypes.TransportHandle()
        self.assertEqual(lib.lorq_transport_listen(self.params(b"quic://127.0.0.1:0", server_config),
                                                   ctypes.byref(listener)).as_tuple(), OK)
        self.assertEqual(listener.kind, 11)
        buffer, view = lorq_ctypes.Handle(), lorq_ctypes.Bytes()
        self.assertEqual(lib.lorq_transport_listener_endpoint(listener, ctypes.byref(buffer), ctypes.byref(view)).as_tuple(), OK)
        endpoint = ctypes.string_at(view.ptr, view.len)
        self.assertRegex(endpoint, rb"^quic://127\.0\.0\.1:[1-9][0-9]*$")

        client, server = lorq_ctypes.TransportHandle(), lorq_ctypes.TransportHandle()
        self.assertEqual(lib.lorq_transport_connect(self.params(endpoint, client_config), ctypes.byref(client)).as_tuple(), OK)
        accept = lorq_ctypes.TransportAcceptParams(listener, 5000, 0)
        self.assertEqual(lib.lorq_transport_accept(accept, ctypes.byref(server)).as_tuple(), OK)
        self.assertEqual((client.kind, server.kind), (10, 10))

        upstream = [packet(16, i, bytes([i]) * 8, bytes([i + 1]) * (i * 7)) for i in range(1, 5)]
        self.assertEqual(self.write(client, upstream), OK)
        self.assertEqual(self.read(server, max_packets=3), (OK, upstream[:3]))
        self.assertEqual(self.read(server), (OK, upstream[3:]))
        downstream = [packet(18, 2, b"", b"result" * 50), packet(56, 2, bytes(40), b"")]
        self.assertEqual(self.write(server, downstream), OK)
        self.assertEqual(self.read(client), (OK, downstream))

        # A probe of the listener, answered by the accepted connection while it is read.
        probe = lorq_ctypes.TransportProbeParams(self.params(endpoint, client_config), 3, 2000)
        probe_result = lorq_ctypes.TransportProbeResult()
        outcome = {}
        prober = threading.Thread(target=lambda: outcome.update(
            status=lib.lorq_transport_probe(probe, ctypes.byref(probe_result)).as_tuple()))
        prober.start()
        answering = lorq_ctypes.TransportHandle()
        self.assertEqual(lib.lorq_transport_accept(accept, ctypes.byref(answering)).as_tuple(), OK)
        self.assertEqual(self.read(answering)[0], (0xFFFF, 4, 0, 106))  # the prober finished
        prober.join()
        self.assertEqual(outcome["status"], OK)
        self.assertEqual((probe_result.probes_sent, probe_result.probes_acknowledged), (3, 3))
        self.assertGreaterEqual(probe_result.median_rtt_us, 1)

        for handle in (answering, client, server, client, listener, client_config, server_config):
            self.assertEqual(lib.lorq_transport_close(handle).as_tuple(), OK)
        self.assertEqual(lib.lorq_transport_accept(accept, ctypes.byref(server)).as_tuple(), (2, 5, 0, 11))


if __name__ == "__main__":
    unittest.main()
