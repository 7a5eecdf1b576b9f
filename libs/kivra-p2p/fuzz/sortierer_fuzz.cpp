// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The endpoint's packet sorter as every UDP sender and every relay peer meets it: the sans-IO core
// of one endpoint, without sockets or threads, on a clock of its own. The input is a list of steps:
//   s  len(2, big endian)  bytes   a datagram; s & 7 picks its source (sources below), s & 8 puts
//                                  the CID of our first connection into it (short header: bytes
//                                  1..16; long header: DCID length and DCID), so it reaches the
//                                  connection and not just the sorter
//   5  t                           the clock moves on by (t + 1)^2 ms, the timer runs
//   5|8|q<<4  len(2)  bytes        a probe from the client's key with this plaintext, from source
//                                  q % 5 (so the reader behind the box is reached too)
//   6  n                           n + 1 rounds between us and a real client in the same process
//                                  (started at the first such step, over the home relay): all
//                                  that each side sent goes to the other, then 40 ms pass
//   6|8  len(2)  bytes             the client's application sends (a stream or a datagram)
//   7  stelle  xor                 the client's next packet reaches us with one byte changed
// Sources: 0 UDP address A, 1 UDP address B (the relay host's echo), 2 the home relay from the
// client's id, 3 the home relay from a stranger's id, 4 a foreign relay from the client's id.
//
// The clock, the publishing of our addresses and the relay URLs' normal form are this file's own
// (the core takes them from the files left out of this program); the random numbers are a fixed
// sequence per input, so our connection's CIDs and the STUN transaction are the same in every run.
//
// sortierer_saat.py beside this file writes the seeds in korpus/sortierer: a STUN binding request
// and one answer, probes, an Initial, a short header, relayed datagrams, a handshake with the
// client, packets at the connection, streams and a datagram, time running out.
#include <sodium.h>

#include <cstdint>
#include <deque>
#include <vector>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/relay_url.hpp>

#include "endpunkt_intern.hpp"
#include "endpunkt_kern.hpp"
#include "probe.hpp"

using namespace kivra_p2p;

namespace {

uint64_t uhr_ns = 0;
uint64_t zufall_zustand = 0;

uint64_t naechste_zufallszahl() {
  uint64_t z = (zufall_zustand += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void zufall_buf(void* ziel, size_t n) {
  auto* p = static_cast<uint8_t*>(ziel);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(naechste_zufallszahl());
}
uint32_t zufall_zahl() { return uint32_t(naechste_zufallszahl()); }
const char* zufall_name() { return "fest"; }

randombytes_implementation fester_zufall = {zufall_name, zufall_zahl, nullptr, nullptr, zufall_buf, nullptr};

const asio::ip::udp::endpoint quelle_a(asio::ip::make_address("198.51.100.7"), 40000);
const asio::ip::udp::endpoint quelle_b(asio::ip::make_address("203.0.113.5"), 3478);
const std::string heim = "https://relay.kivra.test/";
const std::string fremd = "https://fremd.kivra.test/";

// A relay that is always up and keeps what is sent to one peer for the harness to hand over.
class Zwischenablage final : public Relaytransport {
 public:
  Zwischenablage(std::string url, KnotenId an, std::optional<asio::ip::udp::endpoint> echo)
      : url_(std::move(url)), an_(an), echo_(echo) {}
  void sende(const KnotenId& an, std::span<const uint8_t> paket) override {
    if (an == an_ && pakete.size() < 256) pakete.emplace_back(paket.begin(), paket.end());
  }
  bool verbunden() const override { return true; }
  std::string url() const override { return url_; }
  void schliesse() override {}
  std::optional<asio::ip::udp::endpoint> echo_adresse() const override { return echo_; }
  uint32_t fehlversuche() const override { return 0; }
  std::deque<std::vector<uint8_t>> pakete;

 private:
  std::string url_;
  KnotenId an_;
  std::optional<asio::ip::udp::endpoint> echo_;
};

const Schluesselpaar& schluessel(uint8_t saat) {
  static const Schluesselpaar s[3] = {Schluesselpaar::aus_saat(std::array<uint8_t, 32>{7}),
                                      Schluesselpaar::aus_saat(std::array<uint8_t, 32>{8}),
                                      Schluesselpaar::aus_saat(std::array<uint8_t, 32>{9})};
  return s[saat];
}
const Schluesselpaar& ich() { return schluessel(0); }
const Schluesselpaar& klient() { return schluessel(1); }
const Schluesselpaar& fremder() { return schluessel(2); }

// Sealed as the sender does it, with a zero nonce: runs stay reproducible.
std::vector<uint8_t> probe_vom_klienten(std::span<const uint8_t> klar) {
  auto o = versiegle_probe_klartext(klient(), ich().oeffentlich, klar, true);
  if (o.empty()) __builtin_trap();
  return o;
}

std::shared_ptr<EndpunktKern> neuer_kern(const Schluesselpaar& s, const KnotenId& gegen,
                                         std::optional<asio::ip::udp::endpoint> echo) {
  auto k = std::make_shared<EndpunktKern>();
  k->opt.alpns = {"kivra/test"};
  k->opt.max_handshakes = 4;
  k->schluessel = s;
  k->alpns = k->opt.alpns;
  zufall_buf(k->reset_geheimnis.data(), k->reset_geheimnis.size());
  auto tls = TlsIdentitaet::aus(s);
  if (!tls) __builtin_trap();
  k->tls = std::move(*tls);
  k->relay = std::make_shared<Zwischenablage>(heim, gegen, echo);
  k->heim_url = heim;
  k->relay_verbunden = true;
  k->naechste_haushalt_ns = uhr_ns + endpunkt_intern::haushalt_ns;
  return k;
}

Zwischenablage& ablage(EndpunktKern& k) { return static_cast<Zwischenablage&>(*k.relay); }

// What the I/O thread does after packets: write what is due, drop what ended.
void nach_paketen(EndpunktKern& k) {
  if (k.geschlossen) return;
  k.flush_geplant = false;
  k.schreibe_alle();
  k.vergiss_beendete();
}

struct Lauf {
  std::shared_ptr<EndpunktKern> wir = neuer_kern(ich(), klient().oeffentlich, quelle_b);
  std::shared_ptr<EndpunktKern> gegen;  // the client, from the first handshake step

  Lauf() {
    // A foreign relay already logged in, so its packets need no network here.
    auto& f = wir->fremde_relays[fremd];
    f.t = std::make_shared<Zwischenablage>(fremd, klient().oeffentlich, std::nullopt);
    f.verbunden = true;
    f.geoeffnet_ns = uhr_ns;
  }

  ~Lauf() {
    for (auto* k : {wir.get(), gegen.get()}) {
      if (!k) continue;
      k->beginne_schluss();
      k->gib_frei();
    }
  }

  void starte_klient() {
    if (gegen) return;
    gegen = neuer_kern(klient(), ich().oeffentlich, std::nullopt);
    auto v = gegen->neue_verbindung(false);
    gegen->alle.push_back(v);
    if (!quic_starte_client(*v, ich().oeffentlich, "kivra/test")) __builtin_trap();
    for (auto& c : v->cids) gegen->nach_cid[c] = v;
    v->pfade.relay_nutzbar(gegen->relay_erreichbar(*v));
    v->angenommen = true;
    gegen->plane_schreiben(*v);
    nach_paketen(*gegen);
  }

  void an_uns(std::span<const uint8_t> p, uint8_t quelle) {
    switch (quelle) {
      case 0: wir->empfange(p, quelle_a, std::nullopt); break;
      case 1: wir->empfange(p, quelle_b, std::nullopt); break;
      case 2: wir->empfange(p, std::nullopt, klient().oeffentlich); break;
      case 3: wir->empfange(p, std::nullopt, fremder().oeffentlich); break;
      default:
        // Like the foreign relay's receiver: only while it is still open.
        if (wir->fremde_relays.contains(fremd)) wir->empfange(p, std::nullopt, klient().oeffentlich, &fremd);
        break;
    }
    nach_paketen(*wir);
  }

  void tausche() {
    starte_klient();
    for (auto* a : {&ablage(*gegen), &ablage(*wir)}) {
      auto pakete = std::move(a->pakete);
      a->pakete.clear();
      for (auto& p : pakete) {
        if (a == &ablage(*wir)) {
          if (!gegen->geschlossen) gegen->empfange(p, std::nullopt, ich().oeffentlich);
          nach_paketen(*gegen);
        } else {
          an_uns(p, 2);
        }
      }
    }
    // A round trip over the relay; without time passing, pacing holds the packets back.
    weiter(40'000'000);
  }

  // What the client's application sends: the first byte picks a datagram (bit 0) or a new
  // stream, ended or not (bit 1); the rest is the data.
  void klient_sendet(std::span<const uint8_t> b) {
    starte_klient();
    if (b.empty() || gegen->alle.empty()) return;
    auto& v = *gegen->alle.front();
    const auto daten = b.subspan(1, std::min(b.size() - 1, stueck_bytes));
    if (b[0] & 1) {
      if (v.dg_aus.size() < datagramm_aus_max) v.dg_aus.emplace_back(daten.begin(), daten.end());
    } else if (auto st = quic_oeffne(v, true)) {
      Stueck stueck;
      stueck.kapazitaet = stueck_bytes;
      stueck.daten = v.vorrat.nimm_aus();
      std::copy(daten.begin(), daten.end(), stueck.daten.get());
      stueck.laenge = daten.size();
      st->aus.push_back(std::move(stueck));
      st->geschrieben = daten.size();
      v.geschrieben_gesamt += daten.size();
      st->fin = (b[0] & 2) != 0;
    }
    gegen->plane_schreiben(v);
    nach_paketen(*gegen);
  }

  void zeit(uint8_t t) { weiter(uint64_t(t + 1) * uint64_t(t + 1) * 1'000'000ULL); }

  void weiter(uint64_t ns) {
    uhr_ns += ns;
    for (auto* k : {wir.get(), gegen.get()})
      if (k && !k->geschlossen) k->bei_zeitgeber();
  }

  void an_verbindung(std::vector<uint8_t>& p) {
    if (p.empty()) return;
    const VerbindungsKern* v = nullptr;
    for (auto& a : wir->alle)
      if (!a->cids.empty()) {
        v = a.get();
        break;
      }
    if (!v) return;
    const std::string& cid = v->cids.front();
    if (p[0] & 0x80) {
      if (p.size() < 6 + cid.size()) p.resize(6 + cid.size());
      p[5] = uint8_t(cid.size());
      std::copy(cid.begin(), cid.end(), p.begin() + 6);
    } else {
      if (p.size() < 1 + cid.size()) p.resize(1 + cid.size());
      std::copy(cid.begin(), cid.end(), p.begin() + 1);
    }
  }
};

}  // namespace

// Here the clock is the harness's; the files left out would give the endpoint's own.
uint64_t kivra_p2p::jetzt_ns() { return uhr_ns; }

std::string kivra_p2p::endpunkt_intern::normale_url(const std::string& url) {
  auto r = lies_relay_url(url);
  if (auto* u = std::get_if<RelayUrl>(&r)) return u->text();
  return url;
}

// No directory and no DHT here.
void EndpunktKern::veroeffentliche(bool) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  static const bool bereit = [] {
    randombytes_set_implementation(&fester_zufall);
    if (sodium_init() < 0) __builtin_trap();
    kivra_laufzeit::protokoll::setze_abnehmer([](const kivra_laufzeit::protokoll::Ereignis&) {});
    return true;
  }();
  (void)bereit;
  if (laenge > 64 * 1024) return 0;
  zufall_zustand = 0;
  uhr_ns = 1'000'000'000'000ULL;
  Lauf lauf;
  std::span<const uint8_t> rest(daten, laenge);
  auto nimm = [&](size_t n) {
    auto t = rest.first(std::min(n, rest.size()));
    rest = rest.subspan(t.size());
    return t;
  };
  for (unsigned schritte = 0; !rest.empty() && schritte < 256 && !lauf.wir->geschlossen; ++schritte) {
    const uint8_t s = nimm(1)[0];
    const uint8_t art = s & 7;
    if (art <= 4) {
      auto l = nimm(2);
      if (l.size() < 2) break;
      auto b = nimm(size_t(l[0]) << 8 | l[1]);
      std::vector<uint8_t> p(b.begin(), b.end());
      if (s & 8) lauf.an_verbindung(p);
      lauf.an_uns(p, art);
    } else if (art == 5 && (s & 8)) {
      auto l = nimm(2);
      if (l.size() < 2) break;
      auto b = nimm(size_t(l[0]) << 8 | l[1]);
      lauf.an_uns(probe_vom_klienten(b), uint8_t((s >> 4) % 5));
    } else if (art == 5) {
      auto t = nimm(1);
      lauf.zeit(t.empty() ? 0 : t[0]);
    } else if (art == 6 && (s & 8)) {
      auto l = nimm(2);
      if (l.size() < 2) break;
      lauf.klient_sendet(nimm(size_t(l[0]) << 8 | l[1]));
    } else if (art == 6) {
      auto n = nimm(1);
      for (int i = 0; i <= (n.empty() ? 0 : n[0] % 8); ++i) lauf.tausche();
    } else {
      auto a = nimm(3);
      if (a.size() < 3) break;
      lauf.starte_klient();
      auto& pakete = ablage(*lauf.gegen).pakete;
      if (pakete.empty()) continue;
      auto p = std::move(pakete.front());
      pakete.pop_front();
      p[(size_t(a[0]) << 8 | a[1]) % p.size()] ^= a[2];
      lauf.an_uns(p, 2);
    }
  }
  // Whatever came in, the tables stay consistent: every CID leads to a live connection of ours.
  for (auto& [cid, v] : lauf.wir->nach_cid)
    if (v && std::find(lauf.wir->alle.begin(), lauf.wir->alle.end(), v) == lauf.wir->alle.end()) __builtin_trap();
  if (lauf.wir->alle.size() > lauf.wir->opt.max_handshakes) __builtin_trap();
  return 0;
}
