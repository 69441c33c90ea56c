#!/usr/bin/env python3
"""Makes the creation benchmark's pairs from real files of this machine.

Usage: make_pairs.py FOLDER [A|B|C ...]   writes FOLDER/X.original and FOLDER/X.modified

The original is a run of the machine's own binaries (/usr/lib, /usr/bin) laid one after another
at 2048-byte sectors, like a disc image or a ROM's banks. The modified one has scattered edits of
1-48 bytes, inserted blocks (half new bytes, half altered copies of other places), moved blocks,
and for the ROM a grown tail. Every choice comes from a generator started the same way each
time, so a machine makes the same pairs each time (as long as its files stay the same).
"""
import os
import random
import sys

SECTOR = 2048
MIB = 1 << 20

# name: (original size, scattered edits, inserted blocks, inserted size, moved blocks, moved size,
#        size grown to)
PAIRS = {
    "A": (4 * MIB, 3000, 16, 32 * 1024, 4, 64 * 1024, 6 * MIB),
    "B": (64 * MIB, 6000, 16, 32 * 1024, 8, 1 * MIB, None),
    "C": (512 * MIB, 40000, 64, 128 * 1024, 8, 8 * MIB, None),
}


def real_files():
    for top in ("/usr/lib", "/usr/bin", "/usr/share"):
        for folder, subfolders, names in os.walk(top):
            subfolders.sort()
            for name in sorted(names):
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                if os.path.getsize(path) >= 4096:
                    yield path


def sectors_of(files, size):
    """size bytes of whole files, each starting on a sector."""
    out = bytearray()
    for path in files:
        with open(path, "rb") as f:
            data = f.read(size - len(out))
        out += data
        out += bytes(-len(out) % SECTOR)
        if len(out) >= size:
            break
    return out[:size]


def altered(block, rng):
    block = bytearray(block)
    for _ in range(max(1, len(block) // 512)):
        p = rng.randrange(len(block))
        block[p] = rng.randrange(256)
    return block


def aligned(rng, limit):
    return rng.randrange(max(1, limit // SECTOR)) * SECTOR


def make(name, folder, files):
    size, edits, inserts, insert_size, moves, move_size, grown = PAIRS[name]
    rng = random.Random("tarnfix " + name)
    original = sectors_of(files, size)
    fresh = sectors_of(files, inserts * insert_size // 2 + (grown or 0) // 2 + SECTOR)
    fresh_at = 0
    modified = bytearray(original)
    for _ in range(moves):
        at = aligned(rng, len(modified) - move_size)
        block = modified[at:at + move_size]
        del modified[at:at + move_size]
        to = (at + len(modified) // 2 + aligned(rng, len(modified) // 4)) % len(modified)
        to -= to % SECTOR
        modified[to:to] = block
    for _ in range(inserts):
        half = insert_size // 2
        copied = aligned(rng, len(original) - half)
        block = fresh[fresh_at:fresh_at + half] + altered(original[copied:copied + half], rng)
        fresh_at += half
        at = aligned(rng, len(modified))
        modified[at:at] = block
    for _ in range(edits):
        length = rng.randint(1, 48)
        at = rng.randrange(len(modified) - length)
        modified[at:at + length] = bytes(rng.randrange(256) for _ in range(length))
    if grown:
        tail = grown - len(modified)
        modified += fresh[fresh_at:fresh_at + tail // 2]
        modified += b"\xff" * (grown - len(modified))
    with open(os.path.join(folder, name + ".original"), "wb") as f:
        f.write(original)
    with open(os.path.join(folder, name + ".modified"), "wb") as f:
        f.write(modified)


def main():
    folder = sys.argv[1]
    names = sys.argv[2:] or sorted(PAIRS)
    for name in names:
        # The new bytes come from files after the ones the original is made of.
        files = real_files()
        make(name, folder, files)


if __name__ == "__main__":
    main()
