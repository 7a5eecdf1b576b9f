#include "kivra_blobs/anfrage.hpp"
#include "kivra_blobs/uebertragung.hpp"

#include "pruefe_lauf.hpp"

#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/laufzeit.hpp>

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
  Pruefer pruefer;
  std::unique_ptr<Teil> teil;
  uint64_t geprueft;
  bool gescheitert = false;  // a run failed: the runs after it are not checked
  std::chrono::steady_clock::time_point gesichert_um = std::chrono::steady_clock::now();
};

// One run of pieces in the walk's order: each is checked against its place in the tree before its
// group is written. A piece cut off at the end (the stream broke) is left unchecked. The groups
// checked are written together, straight from the run's buffer; those before a failed check still
// are, as the verified prefix.
Ergebnis<void> pruefe_stapel(Pruefung& p, std::span<const uint8_t> bytes) {
  std::vector<std::span<const uint8_t>> gruppen;
  std::vector<Hash> werte;
  uint64_t erste = 0;
  auto schreibe = [&]() -> Ergebnis<void> {
    if (gruppen.empty()) return {};
    if (auto r = p.teil->schreibe_gruppen(erste, gruppen, werte); !r) return r;
    p.geprueft = erste + gruppen.size();
    gruppen.clear();
    werte.clear();
    return {};
  };
  auto lauf = pruefe_lauf(p.pruefer, bytes, false,
                          [&](const Schritt& s, std::span<const uint8_t> stueck, const Hash& cv) -> Ergebnis<void> {
    if (!gruppen.empty() && s.gruppe != erste + gruppen.size())
      if (auto r = schreibe(); !r) return r;
    if (gruppen.empty()) erste = s.gruppe;
    gruppen.push_back(stueck);
    werte.push_back(cv);
    if ((s.gruppe + 1) % sichern_alle_gruppen == 0) {
      auto jetzt = std::chrono::steady_clock::now();
      if (jetzt - p.gesichert_um < sichern_fruehestens) return {};
      if (auto r = schreibe(); !r) return r;
      if (auto r = p.teil->sichere(p.geprueft); !r) return r;
      p.gesichert_um = jetzt;
    }
    return {};
  });
  if (auto r = schreibe(); !r) return r;
  if (!lauf) return fehler(std::move(lauf.error()));
  return {};
}

using Lauf = kivra_laufzeit::Vorhaben<Ergebnis<void>>;

// Checks one run on a blocking thread, strictly after the run before it: the checker walks the
// tree in order.
kivra_laufzeit::Aufgabe<Ergebnis<void>> pruefe_spaeter(std::shared_ptr<Lauf> vorher, std::shared_ptr<Pruefung> p,
                                                       std::shared_ptr<std::vector<uint8_t>> stapel, size_t laenge) {
  // everything here stays alive with the job even when the fetch is given up meanwhile
  if (vorher) co_await vorher->ende();
  vorher.reset();
  // the run before reports its own error
  if (p->gescheitert) co_return fehler("Vorheriger Lauf gescheitert");
  auto job = [p, stapel, laenge]() { return pruefe_stapel(*p, std::span(*stapel).first(laenge)); };
  auto r = co_await kivra_laufzeit::blockierend(std::move(job));
  if (!r) p->gescheitert = true;
  co_return r;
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
    auto pruefung = std::make_shared<Pruefung>(Pruefung{Pruefer(hash, groesse, Gruppenwahl::ab(ab)), std::move(*teil), ab});
    Sendeplan plan(groesse, Gruppenwahl::ab(ab));
    auto ex = co_await asio::this_coro::executor;
    std::deque<std::shared_ptr<Lauf>> laufend;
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
        auto r = pruefe_stapel(*pruefung, std::span(*stapel).first(gelesen));
        if (!r) co_return co_await abbruch(std::move(r.error()));
        if (pruefung->pruefer.naechster().art != Schritt::Art::Ende) co_return co_await abbruch(Fehler("Antwort unvollständig"));
        auto v = pruefung->teil->vollende();
        if (!v && ist_kein_platz(v.error())) pruefung->teil->verwirf();
        co_return v;
      }
      if (gelesen > 0) {
        auto vorher = laufend.empty() ? nullptr : laufend.back();
        laufend.push_back(std::make_shared<Lauf>(ex, pruefe_spaeter(std::move(vorher), pruefung, stapel, gelesen)));
      }
      if (lesefehler) {
        // what arrived before the break is checked and kept for the next attempt
        if (auto r = co_await warte_auf_pruefung(); !r) co_return co_await abbruch(std::move(r.error()));
        co_return co_await abbruch(std::move(*lesefehler));
      }
    }
    if (auto r = co_await warte_auf_pruefung(); !r) co_return co_await abbruch(std::move(r.error()));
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
