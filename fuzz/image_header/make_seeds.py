#!/usr/bin/env python3
"""Writes the image_header target's seeds: headers wrapped under the target's
fixed passphrase with its cheap scrypt setting, and key files. The first
byte of each seed chooses the mode (0: header, 1: key file)."""
import hashlib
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


def main(folder):
    seeds = {
        "header-plain-offset": b"\x00" + header(4096, 0),
        "header-with-length": b"\x00" + header(8192, 65536, n=16, r=2, p=1),
        "header-then-data": b"\x00" + header(4096, 0) + bytes(256),
        "header-costly": b"\x00" + header(4096, 0, n=1 << 17, r=8, p=1),
        "key-binary": b"\x01" + bytes(range(32)),
        "key-hex": b"\x01" + bytes(range(32)).hex().encode() + b"\n",
    }
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"))
