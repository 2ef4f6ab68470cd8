"""Hand-made DLPack tensors, so that any device can be claimed without a GPU.

A tensor claiming a device other than the CPU points at an unmapped address:
any native read or write of its data would crash at once.
"""

import ctypes

KDL_CPU, KDL_CUDA, KDL_ROCM = 1, 2, 10
FLOAT, INT, UINT, BOOL = 2, 0, 1, 6  # DLPack type codes
UNMAPPED = 0x10  # in the first page, which is never mapped


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    pass


DELETER = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", DELETER)]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

# DLPack (code, bits) of each NumPy element type the module takes.
DTYPES = {"float32": (FLOAT, 32), "uint8": (UINT, 8), "int64": (INT, 64), "bool": (BOOL, 8)}


class Tensor:
    """One DLPack tensor as a "dltensor" capsule; counts its deleter's calls.

    The ctypes structures live as long as this object: keep it alive while
    the capsule may still be consumed.
    """

    def __init__(self, dtype, length, device=KDL_CPU, data=None):
        code, bits = DTYPES[dtype]
        self.shape = (ctypes.c_int64 * 1)(length)
        self.deleted = 0
        self.deleter = DELETER(self._delete)
        self.managed = DLManagedTensor()
        tensor = self.managed.dl_tensor
        tensor.data = UNMAPPED if data is None else data
        tensor.device = DLDevice(device, 0)
        tensor.ndim = 1
        tensor.dtype = DLDataType(code, bits, 1)
        tensor.shape = self.shape
        self.managed.deleter = self.deleter
        self.capsule = _capsule_new(ctypes.addressof(self.managed), b"dltensor", None)

    def _delete(self, _managed):
        self.deleted += 1


def bare_capsule(address, name):
    """A capsule around `address` under any name: no tensor unless named "dltensor"."""
    return _capsule_new(address, name, None)


class Producer:
    """An array-like object that hands out its tensor through __dlpack__."""

    def __init__(self, tensor, device):
        self.tensor = tensor
        self.device = device

    def __dlpack__(self, **kwargs):
        return self.tensor.capsule

    def __dlpack_device__(self):
        return (self.device, 0)
