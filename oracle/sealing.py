"""Checkpoints sealed as the format documents them, for the tests and the fuzz targets that craft
them: the envelope's layout, and XXH64 in plain Python, written from xxHash's own description."""

MASK = (1 << 64) - 1
P1, P2, P3, P4, P5 = (
    0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5,
)  # fmt: skip


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def _round(acc, lane):
    return _rotl((acc + lane * P2) & MASK, 31) * P1 & MASK


def _merge(acc, value):
    return ((acc ^ _round(0, value)) * P1 + P4) & MASK


def xxh64(data: bytes, seed: int = 0) -> int:
    n, p = len(data), 0
    if n >= 32:
        v = [(seed + P1 + P2) & MASK, (seed + P2) & MASK, seed, (seed - P1) & MASK]
        while n - p >= 32:
            v = [_round(v[i], int.from_bytes(data[p + 8 * i : p + 8 * i + 8], "little")) for i in range(4)]
            p += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & MASK
        for lane in v:
            h = _merge(h, lane)
    else:
        h = (seed + P5) & MASK
    h = (h + n) & MASK
    while n - p >= 8:
        h = (_rotl(h ^ _round(0, int.from_bytes(data[p : p + 8], "little")), 27) * P1 + P4) & MASK
        p += 8
    if n - p >= 4:
        h = (_rotl(h ^ (int.from_bytes(data[p : p + 4], "little") * P1 & MASK), 23) * P2 + P3) & MASK
        p += 4
    while p < n:
        h = _rotl(h ^ (data[p] * P5 & MASK), 11) * P1 & MASK
        p += 1
    h = (h ^ (h >> 33)) * P2 & MASK
    h = (h ^ (h >> 29)) * P3 & MASK
    return h ^ (h >> 32)


# A checkpoint's envelope: magic, kind, version, layout and payload length (28 bytes), the
# payload, then the XXH64 of all that (8 bytes).
HEADER, CHECKSUM = 28, 8


def payload_of(sealed):
    return sealed[HEADER:-CHECKSUM]


def resealed(sealed, payload, **header):
    """`sealed` with another payload (and header fields: version, layout), its length and checksum
    made to fit: what a checkpoint crafted elsewhere looks like."""
    head = bytearray(sealed[:HEADER])
    for name, offset in (("version", 12), ("layout", 16)):
        if name in header:
            head[offset : offset + 4] = header[name].to_bytes(4, "little")
    head[20:28] = len(payload).to_bytes(8, "little")
    body = bytes(head) + payload
    return body + xxh64(body).to_bytes(8, "little")


def sealed(kind, version, payload, layout=1):
    """`payload` sealed as a checkpoint of `kind` (four letters), written out as the format
    documents it: what a checkpoint crafted elsewhere looks like."""
    head = b"qelt_cpp" + kind.encode() + version.to_bytes(4, "little") + layout.to_bytes(4, "little")
    body = head + len(payload).to_bytes(8, "little") + payload
    return body + xxh64(body).to_bytes(8, "little")
