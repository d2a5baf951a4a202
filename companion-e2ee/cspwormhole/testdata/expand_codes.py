#!/usr/bin/python3
"""Expands display codes from the published lists alone: Debian's diceware EFF list and the PGP
word list of Debian's magic-wormhole client. Reads one display code a line, writes one code a
line."""

import re
import sys

from wormhole._wordlist import byte_to_even_word, byte_to_odd_word

EFF = "/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt"

words = []
with open(EFF) as f:
    for line in f:
        word = re.sub(r"^[0-9]+\s+", "", line).strip()
        if word.isalpha():
            words.append(word)
index = {w: i for i, w in enumerate(words)}

for line in sys.stdin:
    nameplate, a, b, c = line.strip().lower().split("-")
    n = (index[a] * len(words) + index[b]) * len(words) + index[c]
    out = [nameplate]
    for i, byte in enumerate(n.to_bytes(5, "big")):
        table = byte_to_odd_word if i % 2 == 0 else byte_to_even_word
        out.append(table[bytes([byte])].lower())
    print("-".join(out))
