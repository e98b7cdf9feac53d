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


NOT_BUILT = (0xFFFF, 0xFFFF, 0, 0)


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
    return lib
