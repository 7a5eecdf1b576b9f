// The relay's connections as strangers drive them: three connections whose bytes arrive split at
// any point, each read through the server's head reader, then either a directory request (with
// its body) or a relay client in the core. Two device keys log in, a third connection with the
// first key replaces the older one, packets are forwarded, connections end ("peer left") and
// come back. The input is a list of steps; each step's first byte picks the connection and what
// happens to it.
#include <cstdint>
#include <optional>
#include <string_view>

#include <kivra_p2p/verzeichnis.hpp>

#include "http.hpp"
#include "relay_kern.hpp"
#include "verzeichnis_speicher.hpp"

using namespace kivra_p2p;
namespace rp = relay_protokoll;

namespace {

const Schluesselpaar& schluessel(size_t i) {
  static const Schluesselpaar s[2] = {Schluesselpaar::aus_saat(std::array<uint8_t, 32>{1}),
                                      Schluesselpaar::aus_saat(std::array<uint8_t, 32>{2})};
  return s[i % 2];
}

struct Verbindung {
  http::KopfLeser kopf;
  bool zu = false;
  std::optional<RelayKern::Nummer> nummer;  // a relay client
  std::vector<uint8_t> challenge;
  std::optional<KnotenId> eintrag_id;  // a directory PUT waiting for its body
  size_t koerper_fehlt = 0;
  std::vector<uint8_t> koerper;
  rp::RahmenLeser ausgabe;  // what the relay sends, read as a device would
};

struct Lauf {
  RelayGrenzen g;
  uint64_t jetzt_us = 1'000'000;
  std::array<Verbindung, 3> v;
  std::unique_ptr<RelayKern> kern;
  VerzeichnisSpeicher verzeichnis{8, 4, 6};

  Lauf() {
    g.warteschlange_bytes = 8192;
    g.rate_bytes_pro_s = 64 * 1024;
    g.rate_stoss_bytes = 16 * 1024;
    kern = std::make_unique<RelayKern>(
        g, [](RelayKern::Nummer) {},
        [this](RelayKern::Nummer n, std::string_view) {
          for (auto& c : v)
            if (c.nummer == n) c.zu = true;
        });
  }

  // Whatever the relay queued for c must be frames a device can read.
  void hole(Verbindung& c) {
    if (!c.nummer) return;
    auto aus = kern->hole_ausgabe(*c.nummer, jetzt_us, 1 + jetzt_us % 4096);
    c.ausgabe.fuettere(aus);
    for (;;) {
      auto r = c.ausgabe.naechster();
      if (!r) __builtin_trap();  // the relay never sends an oversized frame
      if (!*r) break;
      if ((*r)->typ == rp::Typ::Challenge) c.challenge = (*r)->nutzlast;
    }
  }

  void kopf_fertig(Verbindung& c, const std::string& kopf) {
    auto a = http::lies_anfrage(kopf);
    if (!a) return void(c.zu = true);
    if (a->pfad == "/relay") {
      const std::string* upgrade = a->feld("Upgrade");
      if (a->methode != "GET" || !upgrade || !http::enthaelt_wort(*upgrade, rp::upgrade_name)) return void(c.zu = true);
      c.nummer = kern->verbinde(jetzt_us);
      if (!c.nummer) return void(c.zu = true);
      hole(c);
      if (!c.kopf.rest().empty()) kern->empfange(*c.nummer, c.kopf.rest(), jetzt_us);
      return;
    }
    if (!a->pfad.starts_with("/directory/")) return void(c.zu = true);
    auto id = id_aus_hex(std::string_view(a->pfad).substr(std::string_view("/directory/").size()));
    if (!id) return void(c.zu = true);
    if (a->methode == "GET") {
      (void)verzeichnis.hole(*id, jetzt_us / 1000);
      return void(c.zu = true);
    }
    auto n = http::inhalt_laenge(a->felder, max_eintrag_bytes);
    if (a->methode != "PUT" || !n) return void(c.zu = true);
    c.eintrag_id = *id;
    c.koerper_fehlt = *n;
    koerper(c, c.kopf.rest());
  }

  void koerper(Verbindung& c, std::span<const uint8_t> bytes) {
    const size_t n = std::min(bytes.size(), c.koerper_fehlt);
    c.koerper.insert(c.koerper.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    c.koerper_fehlt -= n;
    if (c.koerper_fehlt > 0) return;
    (void)verzeichnis.lege_ab(*c.eintrag_id, c.koerper, 1'800'000'000'000 + jetzt_us / 1000, Quelle{"a", "n"});
    c.zu = true;
  }

  void empfange(Verbindung& c, std::span<const uint8_t> bytes) {
    if (c.zu) return;
    if (c.nummer) return kern->empfange(*c.nummer, bytes, jetzt_us);
    if (c.eintrag_id) return koerper(c, bytes);
    auto k = c.kopf.fuettere(bytes);
    if (!k) return void(c.zu = true);
    if (*k) kopf_fertig(c, **k);
  }

  void schliesse(size_t i) {
    if (v[i].nummer) kern->getrennt(*v[i].nummer);
    v[i] = Verbindung();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  Lauf l;
  std::span<const uint8_t> d(daten, laenge);
  while (d.size() >= 2) {
    const uint8_t schritt = d[0], arg = d[1];
    d = d.subspan(2);
    const size_t i = schritt % 3;
    Verbindung& c = l.v[i];
    switch ((schritt / 3) % 6) {
      case 0: {  // bytes from the stranger, in a piece of any length
        const size_t n = std::min<size_t>(d.size(), arg);
        l.empfange(c, d.first(n));
        d = d.subspan(n);
        break;
      }
      case 1:  // the login a device would send: connection 2 shares the first key
        if (!c.challenge.empty()) l.empfange(c, rp::kodiere_anmeldung(c.challenge, schluessel(i == 2 ? 0 : i)));
        break;
      case 2: {  // a packet to one of the keys
        const size_t n = std::min<size_t>(d.size(), arg * 8u);
        l.empfange(c, rp::kodiere_mit_id(rp::Typ::Senden, schluessel(arg & 1).oeffentlich, d.first(n)));
        d = d.subspan(n);
        break;
      }
      case 3: l.schliesse(i); break;  // the connection ends; a new one takes its place
      case 4: l.hole(c); break;       // the relay writes what waits for it
      case 5:
        l.jetzt_us += uint64_t(arg) * 100'000;
        l.kern->pruefe_zeiten(l.jetzt_us);
        break;
    }
    // Cut, yet still counted; or more than the two keys' one connection each.
    if (c.zu && c.nummer && l.kern->ist_angemeldet(*c.nummer)) __builtin_trap();
    if (l.kern->anzahl_angemeldet() > 2) __builtin_trap();
  }
  // Every queue within its limit, plus one frame and one partial frame per connection.
  if (l.kern->gepufferte_bytes() > 3 * (l.g.warteschlange_bytes + 2 * (rp::max_nutzlast_bytes + rp::kopf_bytes)))
    __builtin_trap();
  return 0;
}
