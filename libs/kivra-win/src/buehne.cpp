/*
 * Holds the latest picture of a shared screen and of a changing set of numbered tiles, so that
 * decoding and drawing can run on different threads. Units enter through dekodiere_bildschirm or
 * dekodiere_kachel; both end in dekodiere_einheit, which swaps the finished picture in and then
 * raises the track's counter, which neues_bild polls. A tile's first unit creates it, and its
 * removal leaves a record that later units are checked against. Callbacks are copied under their
 * lock and called outside it. Where locks nest, bild_sperre is the inner one, under kacheln_sperre
 * or dekoder_sperre.
 */
#include <kivra_win/buehne.hpp>

#include <utility>

#include <kivra_win/dienste.hpp>

#include <kivra_core/kacheln.hpp>

namespace kivra_win {

using kivra_laufzeit::Ergebnis;

namespace {

// A removed tile may come back with any keyframe once this long has passed; units still on
// their way arrive well within it.
constexpr uint64_t wiederkehr_sperre_us = 1'000'000;

}  // namespace

std::shared_ptr<Buehne> neue_buehne() { return std::make_shared<Buehne>(); }

// The counter is read before the picture: one swapped in between is returned now and once more on
// the next call, but not missed. Each viewer needs its own `zuletzt`.
std::shared_ptr<const BgraBild> neues_bild(Bildspur& spur, uint64_t& zuletzt) {
  uint64_t zaehler = spur.bildzaehler.load(std::memory_order_acquire);
  if (zaehler == zuletzt) return nullptr;
  zuletzt = zaehler;
  std::lock_guard sperre(spur.bild_sperre);
  return spur.bild;
}

double seitenverhaeltnis(Bildspur& spur) {
  std::shared_ptr<const BgraBild> bild;
  {
    std::lock_guard sperre(spur.bild_sperre);
    bild = spur.bild;
  }
  if (!bild || bild->hoehe == 0) return 16.0 / 9.0;
  return static_cast<double>(bild->breite) / static_cast<double>(bild->hoehe);
}

std::shared_ptr<Bildspur> finde_kachel(Buehne& buehne, uint16_t id) {
  std::lock_guard sperre(buehne.kacheln_sperre);
  auto it = buehne.kacheln.find(id);
  return it == buehne.kacheln.end() ? nullptr : it->second;
}

std::vector<uint16_t> kachel_ids(Buehne& buehne) {
  std::lock_guard sperre(buehne.kacheln_sperre);
  std::vector<uint16_t> ids;
  ids.reserve(buehne.kacheln.size());
  for (auto& [id, _] : buehne.kacheln) ids.push_back(id);
  return ids;
}

// Same order as kachel_ids, since both walk the same map; the positions match only while no tile
// comes or goes between the two calls.
std::vector<double> kachel_seitenverhaeltnisse(Buehne& buehne) {
  std::lock_guard sperre(buehne.kacheln_sperre);
  std::vector<double> werte;
  werte.reserve(buehne.kacheln.size());
  for (auto& [_, spur] : buehne.kacheln) werte.push_back(seitenverhaeltnis(*spur));
  return werte;
}

std::vector<Rechteck> kachelrechtecke(Buehne& buehne, double breite, double hoehe) {
  double rechts, unten;
  {
    std::lock_guard sperre(buehne.versatz_sperre);
    rechts = buehne.versatz_rechts;
    unten = buehne.versatz_unten;
  }
  auto verhaeltnisse = kachel_seitenverhaeltnisse(buehne);
  // With hoehe 600, a tile 100 high at y 20 gets its top edge at 600 - 20 - 100 = 480.
  std::vector<Rechteck> rechtecke;
  // The layout measures y upwards from the bottom edge; the window wants the top edge.
  for (const auto& r : kivra_core::ordne_kacheln_an(breite, hoehe, verhaeltnisse, rechts, unten))
    rechtecke.push_back({r.x, hoehe - r.y - r.hoehe, r.breite, r.hoehe});
  return rechtecke;
}

bool kacheln_sichtbar(const Buehne& buehne) { return !buehne.kacheln_aus.load(std::memory_order_relaxed); }

// The ratios are gathered before versatz_sperre is taken, so it never nests with the tile locks;
// reading and writing the offset under one lock keeps two drags from losing one.
void schiebe_kachelspalte(Buehne& buehne, double dx, double dy, double breite, double hoehe) {
  auto verhaeltnisse = kachel_seitenverhaeltnisse(buehne);
  std::lock_guard sperre(buehne.versatz_sperre);
  // The offset counts upwards from the bottom edge, the pointer moves downwards.
  auto [rechts, unten] = kivra_core::ziehe_kachelspalte(buehne.versatz_rechts, buehne.versatz_unten, dx, -dy, breite,
                                                        hoehe, verhaeltnisse);
  buehne.versatz_rechts = rechts;
  buehne.versatz_unten = unten;
}

void nimm_taste(Buehne& buehne, char zeichen) {
  if (zeichen == 'b') {
    bool alt = buehne.kacheln_aus.load();
    // A failed exchange reloads `alt`, so two simultaneous presses cancel out instead of one
    // getting lost.
    while (!buehne.kacheln_aus.compare_exchange_weak(alt, !alt)) {
    }
    return;
  }
  std::shared_ptr<const Tastenruf> ruf;
  {
    // The copied handle keeps the callback alive through the call, even if loese_tastenruf runs
    // meanwhile.
    std::lock_guard sperre(buehne.tastenruf_sperre);
    ruf = buehne.tastenruf;
  }
  if (ruf && *ruf) (*ruf)(zeichen);
}

void setze_tastenruf(Buehne& buehne, Tastenruf ruf) {
  auto neu = std::make_shared<const Tastenruf>(std::move(ruf));
  // Declared outside the block so that the replaced callback is destroyed after the lock is
  // released.
  std::shared_ptr<const Tastenruf> alt;
  {
    std::lock_guard sperre(buehne.tastenruf_sperre);
    alt = std::exchange(buehne.tastenruf, std::move(neu));
  }
}

void loese_tastenruf(Buehne& buehne) {
  std::shared_ptr<const Tastenruf> alt;
  {
    std::lock_guard sperre(buehne.tastenruf_sperre);
    alt = std::move(buehne.tastenruf);
    buehne.tastenruf.reset();
  }
  // The old callback dies here, outside the lock (it may own the session's last handles).
}

void entferne_kachel(Buehne& buehne, uint16_t id) {
  std::shared_ptr<Bildspur> alt;
  {
    std::lock_guard sperre(buehne.kacheln_sperre);
    auto it = buehne.kacheln.find(id);
    if (it == buehne.kacheln.end()) return;
    alt = std::move(it->second);
    buehne.kacheln.erase(it);
    // letzte_zeit is atomic, so removal need not wait for a decode holding dekoder_sperre.
    buehne.entfernt[id] = {alt->letzte_zeit.load(), jetzt_us()};
  }
  // A decode running on the tile finishes on its own handle; the decoder goes with the last one.
}

Ergebnis<bool> dekodiere_einheit(Bildspur& spur, const kivra_core::Einheit& einheit) {
  std::lock_guard sperre(spur.dekoder_sperre);
  // Stored before decoding, so units that fail or yield no picture count too.
  spur.letzte_zeit.store(einheit.zeit);
  std::shared_ptr<const BgraBild> bild;
  auto r = spur.dekoder.dekodiere(einheit, bild);
  if (r && bild) {
    std::shared_ptr<const BgraBild> alt;
    {
      std::lock_guard bild_sperre(spur.bild_sperre);
      alt = std::exchange(spur.bild, std::move(bild));
    }
    if (einheit.keyframe) spur.schluesselbilder.fetch_add(1, std::memory_order_relaxed);
    // Raised last, with release: whoever sees the new count through an acquire load also finds the
    // picture and the keyframe count in place.
    spur.bildzaehler.fetch_add(1, std::memory_order_release);
  }
  return r;
}

Ergebnis<bool> dekodiere_kachel(Buehne& buehne, uint16_t id, const kivra_core::Einheit& einheit) {
  std::shared_ptr<Bildspur> spur;
  {
    // Lookup and creation share one lock, so two first units of an id get the same track; decoding
    // happens after it is released and holds up no other tile.
    std::lock_guard sperre(buehne.kacheln_sperre);
    auto it = buehne.kacheln.find(id);
    if (it != buehne.kacheln.end()) {
      spur = it->second;
    } else {
      if (auto weg = buehne.entfernt.find(id); weg != buehne.entfernt.end()) {
        // Units of the old stream still on their way are later than anything the tile saw; a new
        // encoder starts over at 0, which equals the old last time when that stream held one picture.
        bool neuer_kodierer = einheit.zeit <= weg->second.letzte_zeit;
        bool lange_her = jetzt_us() - weg->second.entfernt_us >= wiederkehr_sperre_us;
        // Say the last time was 5000: a keyframe at 5033 is refused 200 ms after removal and
        // accepted after one second, while one at 0 is accepted at once. Predicted units are
        // refused however late. Refusal is false, not an error.
        if (!einheit.keyframe || !(neuer_kodierer || lange_her)) return false;
        buehne.entfernt.erase(weg);
      }
      spur = std::make_shared<Bildspur>();
      buehne.kacheln.emplace(id, spur);
    }
  }
  return dekodiere_einheit(*spur, einheit);
}

void setze_weckruf(Buehne& buehne, std::function<void()> ruf) {
  auto neu = std::make_shared<const std::function<void()>>(std::move(ruf));
  std::shared_ptr<const std::function<void()>> alt;
  {
    std::lock_guard sperre(buehne.weckruf_sperre);
    alt = std::exchange(buehne.weckruf, std::move(neu));
  }
}

// Does not wait: a call that already copied the handle may still be running after this returns.
void loese_weckruf(Buehne& buehne) {
  std::shared_ptr<const std::function<void()>> alt;
  {
    std::lock_guard sperre(buehne.weckruf_sperre);
    alt = std::move(buehne.weckruf);
    buehne.weckruf.reset();
  }
}

Ergebnis<bool> dekodiere_bildschirm(Buehne& buehne, const kivra_core::Einheit& einheit) {
  // The result cannot tell whether a picture came out, as a unit of parameter sets alone also
  // gives true; the counter can. The callback runs on the decoding thread, after the track's locks
  // are released.
  const uint64_t vorher = buehne.bildschirm.bildzaehler.load(std::memory_order_relaxed);
  auto r = dekodiere_einheit(buehne.bildschirm, einheit);
  if (buehne.bildschirm.bildzaehler.load(std::memory_order_relaxed) != vorher) {
    std::shared_ptr<const std::function<void()>> ruf;
    {
      std::lock_guard sperre(buehne.weckruf_sperre);
      ruf = buehne.weckruf;
    }
    if (ruf && *ruf) (*ruf)();
  }
  return r;
}

}  // namespace kivra_win
