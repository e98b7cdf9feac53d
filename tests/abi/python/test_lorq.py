"""Python host of liblorq.so: records as ctypes sees them and exports called through ctypes."""
import ctypes
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lorq_ctypes  # noqa: E402


def thread_count():
    return len(os.listdir("/proc/self/task"))


THREADS_BEFORE_LOAD = thread_count()
lib = lorq_ctypes.load()
THREADS_AFTER_LOAD = thread_count()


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
        # First argument checks of each export, or the answer of one not built yet.
        cases = [
            ("null outputs", lambda: lib.lorq_buffer_acquire_copy(lorq_ctypes.Bytes(), None, None),
             (1, 0, 0, 44)),
            ("zero handle", lambda: lib.lorq_buffer_release(lorq_ctypes.Handle()), (2, 5, 0, 5)),
            ("null output", lambda: lib.lorq_session_id(lorq_ctypes.Handle(), None),
             (1, 0, 0, 177)),
        ]
        for name, call, expected in cases:
            with self.subTest(name=name):
                self.assertIn(call().as_tuple(), (expected, lorq_ctypes.NOT_BUILT))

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


if __name__ == "__main__":
    unittest.main()
