#!/usr/bin/env python3
# Writes the seeds of kivra-p2p-fuzz-sortierer into korpus/sortierer (the steps are described at
# the top of sortierer_fuzz.cpp). Run from anywhere: python3 sortierer_saat.py
import os
import struct

ziel = os.path.join(os.path.dirname(os.path.abspath(__file__)), "korpus", "sortierer")
os.makedirs(ziel, exist_ok=True)


def paket(quelle, daten, an_verbindung=False):
    return bytes([quelle | (8 if an_verbindung else 0)]) + struct.pack(">H", len(daten)) + daten


def probe(quelle, klartext):
    return bytes([5 | 8 | quelle << 4]) + struct.pack(">H", len(klartext)) + klartext


def zeit(t):
    return bytes([5, t])


def tausch(runden):
    return bytes([6, runden - 1])


def klient_sendet(art, daten):
    inhalt = bytes([art]) + daten
    return bytes([6 | 8]) + struct.pack(">H", len(inhalt)) + inhalt


def geaendert(stelle, xor):
    return bytes([7]) + struct.pack(">H", stelle) + bytes([xor])


MAGIE = 0x2112A442
# The transaction of our first STUN question: the fixed random sequence of the harness gives it.
TRANSAKTION = bytes.fromhex("b029f7c383a1df292acea837")


def stun(typ, transaktion, attribute=b""):
    return struct.pack(">HHI", typ, len(attribute), MAGIE) + transaktion + attribute


def xor_adresse(ip4, port):
    a = bytes(b ^ m for b, m in zip(ip4, struct.pack(">I", MAGIE)))
    return struct.pack(">HHBBH", 0x0020, 8, 0, 1, port ^ 0x2112) + a


def lang(dcid, scid, nutzlast_laenge=1200, token=b""):
    # An Initial (version 1) padded to the size a client must send; its payload is no valid one.
    k = bytes([0xC3]) + struct.pack(">I", 1) + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid
    k += bytes([len(token)]) + token
    k += struct.pack(">H", 0x4000 | (nutzlast_laenge + 4)) + bytes(4)
    return k + bytes(nutzlast_laenge)


def kurz(dcid, nutzlast=64):
    return bytes([0x40]) + dcid + bytes(range(nutzlast))




def klartext(name):
    # The probe fuzzer's seeds: a flag byte, then the plaintext of a probe.
    with open(os.path.join(os.path.dirname(ziel), "probe", name), "rb") as f:
        return f.read()[1:]


PING, PONG, RUF = klartext("ping"), klartext("pong"), klartext("ruf_mich_an")

saaten = {
    "stun_anfrage": paket(0, stun(0x0001, bytes(range(12)))),
    "stun_antwort": zeit(10) + paket(1, stun(0x0101, TRANSAKTION, xor_adresse(bytes([192, 0, 2, 9]), 51000))),
    "probe_roh": paket(0, bytes([0x2A]) + b"KVP" + bytes(32 + 24 + 16 + 9)),
    "probe_ping": probe(0, PING),
    "initial": paket(0, lang(bytes(range(8)), bytes(range(8, 16)))),
    # With a token the library accepts an empty DCID: the connection is still forgotten whole.
    "initial_ohne_dcid": paket(0, lang(b"", bytes(8), token=bytes(4))),
    "kurzer_kopf": paket(1, kurz(bytes(range(16)))),
    "relay_initial": paket(2, lang(bytes(range(16)), bytes(8))) + paket(3, lang(bytes(range(8)), bytes(8)))
    + paket(4, kurz(bytes(16))),
    "handshake": tausch(8) + zeit(20) + tausch(4),
    "verbindung_kurz": tausch(8) + paket(0, kurz(bytes(16)), True) + paket(2, kurz(bytes(16)), True)
    + paket(2, lang(bytes(16), bytes(8)), True) + tausch(2),
    "verbindung_probes": tausch(8) + probe(0, PING) + probe(1, PONG) + probe(2, RUF) + probe(4, RUF) + zeit(30)
    + tausch(2),
    "verbindung_ablauf": tausch(8) + zeit(255) + zeit(255) + tausch(1),
    "verbindung_daten": tausch(8) + klient_sendet(0, b"hallo") + klient_sendet(2, bytes(3000)) + klient_sendet(1, b"dg")
    + tausch(3) + zeit(40) + tausch(2),
    "handshake_geaendert": tausch(1) + geaendert(40, 0x10) + tausch(4) + geaendert(0, 0x80) + tausch(4),
    "handshake_stranger": tausch(1) + paket(3, lang(bytes(range(16)), bytes(8))) + tausch(8),
}
for name, inhalt in saaten.items():
    with open(os.path.join(ziel, name), "wb") as f:
        f.write(inhalt)
