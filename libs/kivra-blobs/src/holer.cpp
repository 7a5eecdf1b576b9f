#include "kivra_blobs/anfrage.hpp"
#include "kivra_blobs/uebertragung.hpp"

#include "pruefe_lauf.hpp"

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/laufzeit.hpp>

#include <atomic>
#include <chrono>
#include <deque>

namespace kivra_blobs {

using kivra_laufzeit::fehler;
using kivra_laufzeit::Fehler;

namespace {
// A verified prefix is made durable every 64 MiB, but not more often than once a second: each
// fsync also flushes the disk's write cache (about 50 ms here, a sixth of a fast fetch's time when
// done every 64 MiB). A crash loses at most that much of the progress.
constexpr uint64_t sichern_alle_gruppen = 4096;
constexpr auto sichern_fruehestens = std::chrono::seconds(1);
// Wire bytes handed to the checker at once.
constexpr size_t stapel_bytes = 4u << 20;
// Runs that may wait for their check while the next one is read: one more than a single run
// absorbs a slow write or a periodic fsync without stopping the stream. So three runs are in
// memory per fetch.
constexpr size_t im_voraus = 2;
// Up to this size a blob is checked and written without a blocking thread.
constexpr size_t klein_bytes = 256u << 10;

struct Pruefung {
  Pruefer pruefer;             // the check stage's alone
  std::unique_ptr<Teil> teil;  // the write stage's alone, and the fetch's once every run has ended
  uint64_t geprueft;
  // a run's check failed: the runs after it are not checked
  std::atomic<bool> gescheitert = false;
  // a run's write failed: nothing behind it is written
  std::atomic<bool> schreiben_gescheitert = false;
  std::chrono::steady_clock::time_point gesichert_um = std::chrono::steady_clock::now();
  // groups written and due to be made durable; the write stage hands them to `sicherung`
  uint64_t zu_sichern = 0;
  // the fsync running beside the writes, so a stream of writes never waits for the disk's flush
  // (the fetch's executor alone touches it)
  std::shared_ptr<kivra_laufzeit::Vorhaben<Ergebnis<void>>> sicherung;
  Pruefung(Pruefer pr, std::unique_ptr<Teil> t, uint64_t g) : pruefer(std::move(pr)), teil(std::move(t)), geprueft(g) {}
};

struct GepruefteGruppe {
  uint64_t index;
  std::span<const uint8_t> daten;  // in the run's buffer
  Hash wert;
};

// One run of pieces in the walk's order: each is checked against its place in the tree and, when
// it is a group, noted for writing. Stops at the first piece that fails; a piece cut off at the
// end (the stream broke) is left unchecked.
Ergebnis<void> pruefe_stapel(Pruefer& pruefer, std::span<const uint8_t> bytes, std::vector<GepruefteGruppe>& aus) {
  auto lauf = pruefe_lauf(pruefer, bytes, false,
                          [&](const Schritt& s, std::span<const uint8_t> stueck, const Hash& cv) -> Ergebnis<void> {
                            aus.push_back({s.gruppe, stueck, cv});
                            return {};
                          });
  if (!lauf) return fehler(std::move(lauf.error()));
  return {};
}

// Writes checked groups, consecutive ones with one call, straight from the run's buffer.
Ergebnis<void> schreibe_gepruefte(Pruefung& p, const std::vector<GepruefteGruppe>& gruppen) {
  std::vector<std::span<const uint8_t>> daten;
  std::vector<Hash> werte;
  uint64_t erste = 0;
  auto schreibe = [&]() -> Ergebnis<void> {
    if (daten.empty()) return {};
    if (auto r = p.teil->schreibe_gruppen(erste, daten, werte); !r) return r;
    p.geprueft = erste + daten.size();
    daten.clear();
    werte.clear();
    return {};
  };
  for (auto& g : gruppen) {
    if (!daten.empty() && g.index != erste + daten.size())
      if (auto r = schreibe(); !r) return r;
    if (daten.empty()) erste = g.index;
    daten.push_back(g.daten);
    werte.push_back(g.wert);
    if ((g.index + 1) % sichern_alle_gruppen == 0) {
      auto jetzt = std::chrono::steady_clock::now();
      if (jetzt - p.gesichert_um < sichern_fruehestens) continue;
      if (auto r = schreibe(); !r) return r;
      p.zu_sichern = p.geprueft;
      p.gesichert_um = jetzt;
    }
  }
  return schreibe();
}

using Lauf = kivra_laufzeit::Vorhaben<Ergebnis<void>>;

// What the check of one run hands to its write.
struct Runde {
  std::shared_ptr<std::vector<uint8_t>> stapel;
  size_t laenge;
  std::vector<GepruefteGruppe> gruppen;
};

// Checks one run on a blocking thread, strictly after the check of the run before it: the checker
// walks the tree in order.
kivra_laufzeit::Aufgabe<Ergebnis<void>> pruefe_spaeter(std::shared_ptr<Lauf> vorher, std::shared_ptr<Pruefung> p,
                                                       std::shared_ptr<Runde> runde) {
  // everything here stays alive with the job even when the fetch is given up meanwhile
  if (vorher) co_await vorher->ende();
  vorher.reset();
  // the run before reports its own error
  if (p->gescheitert) co_return fehler("Vorheriger Lauf gescheitert");
  auto job = [p, runde]() {
    return pruefe_stapel(p->pruefer, std::span(*runde->stapel).first(runde->laenge), runde->gruppen);
  };
  auto r = co_await kivra_laufzeit::blockierend(std::move(job));
  if (!r) p->gescheitert = true;
  co_return r;
}

// The outcome of the fsync running beside the writes, once it has ended; none running is success.
kivra_laufzeit::Aufgabe<Ergebnis<void>> warte_auf_sicherung(Pruefung& p) {
  auto s = std::move(p.sicherung);
  if (!s) co_return Ergebnis<void>{};
  co_await s->ende();
  auto r = s->nimm();
  if (!r) co_return fehler("Sichern abgebrochen");
  co_return std::move(*r);
}

// Makes the groups written so far durable beside the next writes; a flush still running takes the
// next turn instead. The flush's own failure fails the fetch.
kivra_laufzeit::Aufgabe<Ergebnis<void>> sichere_nebenher(std::shared_ptr<Pruefung> p) {
  if (p->zu_sichern == 0) co_return Ergebnis<void>{};
  if (p->sicherung && !p->sicherung->fertig()) co_return Ergebnis<void>{};
  if (auto r = co_await warte_auf_sicherung(*p); !r) co_return r;
  auto bis = std::exchange(p->zu_sichern, 0);
  auto job = [p, bis]() { return p->teil->sichere(bis); };
  auto ex = co_await asio::this_coro::executor;
  auto sichern = kivra_laufzeit::blockierend(std::move(job));
  p->sicherung = std::make_shared<kivra_laufzeit::Vorhaben<Ergebnis<void>>>(ex, std::move(sichern));
  co_return Ergebnis<void>{};
}

// Writes what the check of one run let through, on a blocking thread after the write of the run
// before it, while the next run is checked. The groups ahead of a failed piece are written too: they
// are the verified prefix a later attempt resumes from. Its end frees the run's buffer.
kivra_laufzeit::Aufgabe<Ergebnis<void>> schreibe_spaeter(std::shared_ptr<Lauf> vorher, std::shared_ptr<Lauf> pruefung,
                                                         std::shared_ptr<Pruefung> p, std::shared_ptr<Runde> runde) {
  // the run before's result is the fetch's to take
  if (vorher) co_await vorher->ende();
  vorher.reset();
  co_await pruefung->ende();
  auto geprueft = pruefung->nimm();
  pruefung.reset();
  if (!geprueft) geprueft = fehler("Prüfung abgebrochen");
  if (p->schreiben_gescheitert) co_return fehler("Vorheriger Lauf gescheitert");
  if (!runde->gruppen.empty()) {
    auto job = [p, runde]() { return schreibe_gepruefte(*p, runde->gruppen); };
    auto r = co_await kivra_laufzeit::blockierend(std::move(job));
    if (r) r = co_await sichere_nebenher(p);
    if (!r) {
      p->schreiben_gescheitert = true;
      p->gescheitert = true;
      co_return r;
    }
  }
  co_return std::move(*geprueft);
}

std::string kurz(std::span<const uint8_t> bytes) {
  Hash h{};
  std::copy_n(bytes.begin(), std::min<size_t>(32, bytes.size()), h.begin());
  return als_hex(h).substr(0, 12);
}
}  // namespace

bool ist_zu_gross(const Fehler& f) {
  for (auto& t : f.kette())
    if (t == text_zu_gross) return true;
  return false;
}

Holer::Holer(std::shared_ptr<Ablage> ablage, Verbinder verbinder)
    : ablage_(std::move(ablage)), verbinder_(std::move(verbinder)) {}

asio::awaitable<Ergebnis<void>> Holer::hole(Hash hash, Format format, std::vector<GeraeteId> geraete,
                                            uint64_t hoechste_groesse) {
  if (hash == blake3({})) {
    // the empty blob is never transferred
    auto r = ablage_->speichere({}, Format::Raw);
    if (!r) co_return fehler(std::move(r.error()));
    co_return Ergebnis<void>{};
  }
  if (format == Format::Raw) {
    // already here: no device needs to be asked
    auto da = ablage_->vollstaendig(hash);
    if (!da) co_return fehler(std::move(da.error()));
    if (*da) co_return Ergebnis<void>{};
  }
  std::optional<Fehler> letzter;
  for (auto& id : geraete) {
    auto verbindung = co_await verbinder_(id);
    if (!verbindung) {
      letzter = std::move(verbindung.error()).mit_kontext(fmt::format("Gerät {} nicht erreichbar", kurz(id)));
      continue;
    }
    auto r = co_await hole_blob(**verbindung, hash, format, hoechste_groesse);
    (*verbindung)->schliesse(0, "");
    if (r) co_return r;
    letzter = std::move(r.error()).mit_kontext(fmt::format("Gerät {}", kurz(id)));
  }
  Fehler f = letzter ? std::move(*letzter) : Fehler("kein Gerät angegeben");
  co_return fehler(std::move(f).mit_kontext(fmt::format("Kein Gerät konnte den Blob {} liefern", kurz(hash))));
}

asio::awaitable<Ergebnis<void>> Holer::hole_blob(Verbindung& v, const Hash& hash, Format format,
                                                 uint64_t hoechste_groesse) {
  auto info = ablage_->vollstaendig(hash);
  if (!info) co_return fehler(std::move(info.error()));
  if (!*info)
    if (auto r = co_await hole_von(v, hash, format, hoechste_groesse); !r) co_return r;
  if (format == Format::Raw) co_return Ergebnis<void>{};
  auto bytes = ablage_->lies(hash, hoechste_groesse);
  if (!bytes) co_return fehler(std::move(bytes.error()));
  auto folge = lies_hashfolge(*bytes);
  if (!folge) co_return fehler(std::move(folge.error()));
  for (auto& kind : *folge) {
    if (kind == blake3({})) continue;
    auto da = ablage_->vollstaendig(kind);
    if (!da) co_return fehler(std::move(da.error()));
    if (*da) continue;
    if (auto r = co_await hole_von(v, kind, Format::Raw, hoechste_groesse); !r) co_return r;
  }
  co_return Ergebnis<void>{};
}

asio::awaitable<Ergebnis<void>> Holer::hole_von(Verbindung& v, const Hash& hash, Format format,
                                                uint64_t hoechste_groesse) {
  // A second pass only when a partial of another size had to be dropped.
  for (int versuch = 0; versuch < 2; ++versuch) {
    auto stand = ablage_->teilstand(hash);
    if (!stand) co_return fehler(std::move(stand.error()));
    uint64_t ab = *stand ? (*stand)->gesicherte_gruppen : 0;

    auto strom = co_await v.oeffne_strom();
    if (!strom) co_return fehler(std::move(strom.error()));
    Anfrage anfrage{Anfrageart::Get, {hash}, {{{0, ab_chunk(ab * gruppe_chunks)}}}};
    if (auto r = co_await (*strom)->schreibe(kodiere_anfrage(anfrage)); !r) co_return r;
    if (auto r = co_await (*strom)->beende(); !r) co_return r;

    uint8_t kopf[8];
    if (auto r = co_await lies_genau(**strom, kopf); !r) co_return mit_kontext(std::move(r), "Keine Antwort");
    uint64_t groesse = 0;
    for (int i = 0; i < 8; ++i) groesse |= uint64_t{kopf[i]} << (8 * i);
    if (groesse > hoechste_groesse) {
      (*strom)->breche_ab(0);
      co_return fehler(Fehler(fmt::format("{} Bytes, erlaubt sind {}", groesse, hoechste_groesse))
                           .mit_kontext(std::string(text_zu_gross)));
    }
    auto teil = ablage_->oeffne_teil(hash, groesse, format);
    if (!teil) {
      (*strom)->breche_ab(0);
      co_return fehler(std::move(teil.error()));
    }
    if ((*teil)->gesicherte_gruppen() != ab) {
      // the partial was for another size and is gone: ask again from the start
      (*strom)->breche_ab(0);
      continue;
    }

    // Receiving runs ahead of checking and writing: while earlier runs of pieces are checked and
    // written on a blocking thread, the next one is read from the stream.
    auto pruefung = std::make_shared<Pruefung>(Pruefer(hash, groesse, Gruppenwahl::ab(ab)), std::move(*teil), ab);
    Sendeplan plan(groesse, Gruppenwahl::ab(ab));
    auto ex = co_await asio::this_coro::executor;
    // each run's write; it ends after the run's check
    std::deque<std::shared_ptr<Lauf>> laufend;
    std::shared_ptr<Lauf> letzte_pruefung;
    // the oldest run's outcome; runs end in order
    auto nimm_aeltesten = [&]() -> asio::awaitable<Ergebnis<void>> {
      auto lauf = std::move(laufend.front());
      laufend.pop_front();
      co_await lauf->ende();
      auto r = lauf->nimm();
      if (!r) co_return fehler("Prüfung abgebrochen");
      co_return std::move(*r);
    };
    // every run's outcome, the first failure wins
    auto warte_auf_pruefung = [&]() -> asio::awaitable<Ergebnis<void>> {
      Ergebnis<void> erstes;
      while (!laufend.empty()) {
        auto r = co_await nimm_aeltesten();
        if (!r && erstes) erstes = std::move(r);
      }
      co_return erstes;
    };
    auto abbruch = [&](Fehler f) -> asio::awaitable<Ergebnis<void>> {
      (*strom)->breche_ab(0);
      (void)co_await warte_auf_pruefung();
      (void)co_await warte_auf_sicherung(*pruefung);
      // a full disk keeps nothing back; otherwise the verified prefix serves the next attempt
      if (ist_kein_platz(f)) pruefung->teil->verwirf();
      else (void)pruefung->teil->sichere(pruefung->geprueft);
      co_return fehler(std::move(f));
    };
    // buffers in turn: the one being filled was last used by a run whose check has ended
    std::shared_ptr<std::vector<uint8_t>> puffer[im_voraus + 1];
    for (auto& p : puffer) p = std::make_shared<std::vector<uint8_t>>();
    bool am_ende = false;
    for (unsigned runde = 0; !am_ende; ++runde) {
      auto stapel = puffer[runde % (im_voraus + 1)];
      size_t laenge = 0;
      while (laenge < stapel_bytes) {
        Schritt s = plan.naechster();
        if (s.art == Schritt::Art::Ende) {
          am_ende = true;
          break;
        }
        laenge += s.art == Schritt::Art::Paar ? 64 : s.laenge;
      }
      if (stapel->size() < laenge) stapel->resize(laenge);
      size_t gelesen = 0;
      std::optional<Fehler> lesefehler;
      while (gelesen < laenge) {
        auto n = co_await (*strom)->lies(std::span(*stapel).subspan(gelesen, laenge - gelesen));
        if (!n || *n == 0) {
          lesefehler = n ? Fehler("Strom endet zu früh") : std::move(n.error());
          break;
        }
        gelesen += *n;
      }
      while (laufend.size() >= im_voraus)
        if (auto r = co_await nimm_aeltesten(); !r) co_return co_await abbruch(std::move(r.error()));
      if (runde == 0 && am_ende && !lesefehler && gelesen <= klein_bytes) {
        // a small blob in one piece: checking it here costs less than handing it over
        std::vector<GepruefteGruppe> gruppen;
        auto r = pruefe_stapel(pruefung->pruefer, std::span(*stapel).first(gelesen), gruppen);
        auto w = schreibe_gepruefte(*pruefung, gruppen);
        if (!w) co_return co_await abbruch(std::move(w.error()));
        if (!r) co_return co_await abbruch(std::move(r.error()));
        if (pruefung->pruefer.naechster().art != Schritt::Art::Ende)
          co_return co_await abbruch(Fehler("Antwort unvollständig"));
        auto v = pruefung->teil->vollende();
        if (!v && ist_kein_platz(v.error())) pruefung->teil->verwirf();
        co_return v;
      }
      if (gelesen > 0) {
        auto runde_daten = std::make_shared<Runde>(Runde{stapel, gelesen, {}});
        letzte_pruefung = std::make_shared<Lauf>(ex, pruefe_spaeter(std::move(letzte_pruefung), pruefung, runde_daten));
        auto vorher = laufend.empty() ? nullptr : laufend.back();
        laufend.push_back(
            std::make_shared<Lauf>(ex, schreibe_spaeter(std::move(vorher), letzte_pruefung, pruefung, runde_daten)));
      }
      if (lesefehler) {
        // what arrived before the break is checked and kept for the next attempt
        if (auto r = co_await warte_auf_pruefung(); !r) co_return co_await abbruch(std::move(r.error()));
        co_return co_await abbruch(std::move(*lesefehler));
      }
    }
    if (auto r = co_await warte_auf_pruefung(); !r) co_return co_await abbruch(std::move(r.error()));
    if (auto r = co_await warte_auf_sicherung(*pruefung); !r) co_return co_await abbruch(std::move(r.error()));
    auto vollenden = [pruefung]() -> Ergebnis<void> {
      if (pruefung->pruefer.naechster().art != Schritt::Art::Ende) return fehler("Antwort unvollständig");
      auto r = pruefung->teil->vollende();
      if (!r && ist_kein_platz(r.error())) pruefung->teil->verwirf();
      return r;
    };
    co_return co_await kivra_laufzeit::blockierend(std::move(vollenden));
  }
  co_return fehler("Teilstand wechselt ständig");
}

}  // namespace kivra_blobs
