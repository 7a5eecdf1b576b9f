// Everything the relay host reads from strangers, fed arbitrary bytes: relay frames before and
// after the login, HTTP heads, STUN packets and directory records. The first byte picks the reader.
#include <cstdint>
#include <string_view>

#include <kivra_p2p/stun.hpp>
#include <kivra_p2p/verzeichnis.hpp>

#include "http.hpp"
#include "relay_kern.hpp"
#include "verzeichnis_speicher.hpp"

using namespace kivra_p2p;

namespace {
// The seed is fixed, so a saved input replays with the same key; the pair is built once, on first
// use.
const Schluesselpaar& schluessel() {
  static const Schluesselpaar s = Schluesselpaar::aus_saat(std::array<uint8_t, 32>{7});
  return s;
}

// Drives one connection through a fresh core, logged in first if `anmelden` is set. The small
// queue limit lets short inputs reach it.
void relay(std::span<const uint8_t> d, bool anmelden) {
  RelayGrenzen g;
  g.warteschlange_bytes = 4096;
  bool offen = true;
  RelayKern kern(
      g, [](RelayKern::Nummer) {}, [&](RelayKern::Nummer, std::string_view) { offen = false; });
  auto n = *kern.verbinde(1);
  // The first output is the challenge frame; the login answers its payload, so the frame header is
  // skipped below.
  auto ch = kern.hole_ausgabe(n, 1);
  if (anmelden) {
    kern.empfange(
        n, relay_protokoll::kodiere_anmeldung(std::span(ch).subspan(relay_protokoll::kopf_bytes), schluessel()), 2);
    kern.hole_ausgabe(n, 2);
  }
  // In pieces, as the network delivers them.
  uint64_t t = 3;
  // Stops once the core has asked to close the connection through the second callback, which
  // clears `offen`.
  while (!d.empty() && offen) {
    // A piece is 1 to 97 bytes and at least one, so the loop ends: a first byte of 200 gives 1 +
    // 200 % 97 = 7, cut to what is left.
    const size_t stueck = std::min<size_t>(d.size(), 1 + d[0] % 97);
    kern.empfange(n, d.first(stueck), t++);
    d = d.subspan(stueck);
    if (t % 5 == 0) kern.hole_ausgabe(n, t);
  }
  // Jumps 100 seconds ahead, so the time checks also run on a connection long idle.
  kern.pruefe_zeiten(t + 100'000'000);
  // The queue may pass its limit by one payload and a little framing; more is reported as a crash.
  if (kern.gepufferte_bytes() > g.warteschlange_bytes + relay_protokoll::max_nutzlast_bytes + 64) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  if (laenge == 0) return 0;
  const std::span<const uint8_t> d(daten + 1, laenge - 1);
  const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  switch (daten[0] % 6) {
    case 0: relay(d, false); break;
    case 1: relay(d, true); break;
    case 2:
      (void)http::lies_anfrage(text);
      (void)http::lies_antwort(text);
      (void)zerlege_relay_url(text);
      break;
    case 3: {
      const std::array<uint8_t, 12> tx{};
      (void)lies_stun_antwort(d, tx);
      // The read-back is demanded only if the request is at least 20 bytes long and its bytes 8 to
      // 19, the transaction id, equal `tx`; with another id a refusal is correct.
      if (auto a = beantworte_stun(d, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 9)))
        if (!lies_stun_antwort(*a, std::array<uint8_t, 12>{}) && d.size() >= 20 &&
            std::equal(tx.begin(), tx.end(), d.begin() + 8))
          __builtin_trap();  // our own answer must read back
      break;
    }
    case 4: (void)pruefe_eintrag(schluessel().oeffentlich, d, 1'800'000'000'000); break;
    case 5: {
      VerzeichnisSpeicher v(4);
      (void)v.lege_ab(schluessel().oeffentlich, d, 1'800'000'000'000);
      break;
    }
  }
  return 0;
}
