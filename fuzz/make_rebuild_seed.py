#!/usr/bin/env python3
"""make_rebuild_seed.py OUTPUT [SYMBOLS]: a compressed file whose stream crosses a model rebuild.

The fuzz targets clamp the announced size to one byte per bit of stream plus 1 KiB, so a
random input of a few hundred bytes does not decode the 32,454 symbols after which the adaptive
Huffman model is rebuilt (its root weight reaches 0x8000). This writes a seed that does, in few
bytes: literals only, mostly "A" (which soon has a one-bit code),
every 50th one from a line of text. It drives the same model as the decoder (start-up, update,
rebuild) to find each symbol's code. SYMBOLS defaults to 34,000 (one rebuild, 4,695 bytes); the
size field holds it, so the file expands to exactly the symbols written.
"""
import struct
import sys

SYMBOLS, NODES = 314, 627
ROOT, MAX_FREQ = NODES - 1, 0x8000
freq = [0] * (NODES + 1)
parent = [0] * (NODES + SYMBOLS)
child = [0] * NODES


def start():
    for s in range(SYMBOLS):
        freq[s], child[s], parent[s + NODES] = 1, s + NODES, s
    for i, p in zip(range(0, NODES, 2), range(SYMBOLS, NODES)):
        freq[p], child[p] = freq[i] + freq[i + 1], i
        parent[i] = parent[i + 1] = p
    freq[NODES], parent[ROOT] = 0xFFFF, 0


def link(node, position):
    parent[node] = position
    if node < NODES:
        parent[node + 1] = position


def rebuild():
    j = 0
    for p in range(NODES):
        if child[p] >= NODES:
            freq[j], child[j] = (freq[p] + 1) // 2, child[p]
            j += 1
    i = 0
    while j < NODES:
        f = freq[i] + freq[i + 1]
        k = j - 1
        while f < freq[k]:
            k -= 1
        k += 1
        freq[k + 1:j + 1], child[k + 1:j + 1] = freq[k:j], child[k:j]
        freq[k], child[k] = f, i
        i, j = i + 2, j + 1
    for p in range(NODES):
        link(child[p], p)


def update(symbol):
    rebuilt = freq[ROOT] == MAX_FREQ
    if rebuilt:
        rebuild()
    p = parent[symbol + NODES]
    while p != 0:
        freq[p] += 1
        k = freq[p]
        if freq[p + 1] < k:
            l = p + 1
            while freq[l + 1] < k:
                l += 1
            freq[p], freq[l] = freq[l], k
            a, b = child[p], child[l]
            link(a, l)
            link(b, p)
            child[l], child[p] = a, b
            p = l
        p = parent[p]
    return rebuilt


def code(symbol):
    bits, k = [], parent[symbol + NODES]
    while k != ROOT:
        bits.append(k & 1)  # children stand at c, c + 1 with c even
        k = parent[k]
    return bits[::-1]


def main():
    output = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 34000
    text = b"Brannock second stage, rebuilt model. "
    start()
    bits, rebuilds = [], 0
    for n in range(count):
        symbol = text[n % len(text)] if n % 50 == 0 else ord("A")
        bits += code(symbol)
        rebuilds += update(symbol)
    bits += [0] * (-len(bits) % 8)
    stream = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    with open(output, "wb") as f:
        f.write(struct.pack("<II", 0x4C5A4821, count) + stream)
    print(f"{output}: {len(stream)} stream bytes, {count} symbols, {rebuilds} rebuild(s)")


if __name__ == "__main__":
    main()
