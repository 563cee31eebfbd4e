#!/usr/bin/env python3
"""Writes the image_header target's seeds: headers wrapped under the target's
fixed passphrase with its cheap scrypt setting, and key files. The first
byte of each seed chooses the mode (0: header, 1: key file)."""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PASSPHRASE = b"fuzz passphrase"


def header(data_offset, data_length, n=4, r=1, p=1, secret=bytes(range(32))):
    salt = bytes((7 * i + 1) & 0xFF for i in range(32))
    nonce = bytes((5 * i + 3) & 0xFF for i in range(12))
    public = b"MAROVEL\x00" + struct.pack("<HHIQQIIQII", 1, 256, 1, data_offset, data_length, 1, 1, n, r, p)
    public += salt + struct.pack("<I", 1)
    assert len(public) == 92
    key = hashlib.scrypt(PASSPHRASE, salt=salt, n=n, r=r, p=p, dklen=32, maxmem=256 << 20)
    sealed = AESGCM(key).encrypt(nonce, secret, public)
    body = public + nonce + sealed
    assert len(body) == 152
    return body + bytes(104)


def header_v2(data_offset, data_length, n=4, r=1, p=1, secret=bytes(range(32))):
    """A version-2 header as the README describes it: a passphrase in slot 0,
    a key file (32 bytes of 0x42) in slot 2, the MAC and the checksum."""
    fixed = b"MAROVEL\x00" + struct.pack("<HHIIHHQ", 2, 1152, 1, 1, 8, 128, data_offset)
    assert len(fixed) == 32
    public = fixed + struct.pack("<IIQ", 1, 0, data_length) + bytes(16)
    assert len(public) == 64

    def slot(kind, wrapping_key, kdf_fields, nonce):
        front = struct.pack("<IIQ", kind, 0, 1798848000) + kdf_fields
        assert len(front) == 64
        sealed = AESGCM(wrapping_key).encrypt(nonce, secret, fixed + front)
        return front + nonce + sealed + bytes(4)

    salt = bytes((7 * i + 1) & 0xFF for i in range(32))
    passphrase_key = hashlib.scrypt(PASSPHRASE, salt=salt, n=n, r=r, p=p, dklen=32, maxmem=256 << 20)
    slots = slot(1, passphrase_key, struct.pack("<QII", n, r, p) + salt, bytes(range(12)))
    slots += bytes(128)
    slots += slot(2, b"\x42" * 32, bytes(48), bytes(range(1, 13)))
    slots += bytes(128 * 5)
    body = public + slots
    assert len(body) == 1088
    mac_key = hashlib.sha256(b"marovel header mac" + secret).digest()
    body += hmac.new(mac_key, body, hashlib.sha256).digest()
    body += hashlib.sha256(body).digest()
    assert len(body) == 1152
    return body


def main(folder):
    seeds = {
        "header-plain-offset": b"\x00" + header(4096, 0),
        "header-with-length": b"\x00" + header(8192, 65536, n=16, r=2, p=1),
        "header-then-data": b"\x00" + header(4096, 0) + bytes(256),
        "header-costly": b"\x00" + header(4096, 0, n=1 << 17, r=8, p=1),
        "header-v2-two-slots": b"\x00" + header_v2(4096, 65536),
        "header-v2-then-data": b"\x00" + header_v2(8192, 0) + bytes(7040),
        "key-binary": b"\x01" + bytes(range(32)),
        "key-hex": b"\x01" + bytes(range(32)).hex().encode() + b"\n",
    }
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"))
