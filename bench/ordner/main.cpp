// Folder sync between two members on loopback (real relay, real QUIC): time until the other side
// holds every file, beside `rsync -a` (the anchor), `cp -r` of the same folder on the same disk, and
// three such copies with one sync (what the sync itself writes).
//   bench-ordner [ORDNER [klein|gross]]   working folder, default /tmp; everything made there is
//   removed again; the second argument runs one case only

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_net/verbindung.hpp>
#include <kivra_ordner/runde.hpp>
#include <kivra_ordner/zugang.hpp>
#include <kivra_testhilfe/relay.hpp>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

namespace {

template <class T>
T fuehre_aus(kivra_laufzeit::Laufzeit& lz, kivra_laufzeit::Aufgabe<T> a) {
  auto r = lz.starte(std::move(a)).warte_hoechstens(60s);
  if (!r || !*r) throw std::runtime_error("Aufgabe gescheitert");
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

struct Mitglied {
  kivra_net::Geraet geraet;
  std::shared_ptr<kivra_ordner::OrdnerDienst> d;
};

Mitglied baue(kivra_laufzeit::Laufzeit& lz, const fs::path& daten) {
  auto g = fuehre_aus(lz, kivra_net::starte_geraet(kivra_net::Modus::Internet));
  if (!g) throw std::runtime_error(g.error().voll());
  auto d = kivra_ordner::baue_dienst(*g, daten, nullptr, nullptr);
  if (!d) throw std::runtime_error(d.error().voll());
  std::weak_ptr<kivra_ordner::OrdnerDienst> schwach = *d;
  kivra_net::registriere_protokoll(*g, std::string(kivra_blobs::blob_alpn), [schwach](kivra_net::Verbindung v) {
    if (auto s = schwach.lock()) kivra_ordner::pruefe_zugang(std::move(s), std::move(v));
  });
  kivra_net::starte_annahme(lz.executor(), *g);
  lz.starte(kivra_ordner::synchronisiere(*d));
  return {*g, *d};
}

void bietet_an(Mitglied& von, uint16_t id, Mitglied& an) {
  std::weak_ptr<kivra_ordner::OrdnerDienst> ziel = an.d;
  auto geraet = von.geraet.id();
  von.d->bei_angebot = [ziel, geraet, id](const std::optional<kivra_ordner::Inhaltshash>& h) {
    if (auto z = ziel.lock()) z->merke_angebot(id, "Bank", geraet, h);
  };
}

double sekunden(Uhr::duration d) { return std::chrono::duration<double>(d).count(); }

const Uhr::time_point protokoll_null = Uhr::now();

// One case: the source folder is filled by `fuelle`; returns false when it did not finish.
bool miss(kivra_laufzeit::Laufzeit& lz, const fs::path& arbeit, const std::string& name, uint64_t dateien,
          uint64_t bytes, const std::function<void(const fs::path&)>& fuelle) {
  fs::path fall = arbeit / name;
  fs::remove_all(fall);
  fs::create_directories(fall / "quelle");
  fs::create_directories(fall / "ziel");
  fuelle(fall / "quelle");

  auto start_cp = Uhr::now();
  std::string befehl = fmt::format("cp -r '{}' '{}' && sync", (fall / "quelle").string(), (fall / "kopie").string());
  if (std::system(befehl.c_str()) != 0) return false;
  double cp = sekunden(Uhr::now() - start_cp);
  auto start_rsync = Uhr::now();
  befehl = fmt::format("rsync -a '{}/' '{}/'", (fall / "quelle").string(), (fall / "rsync").string());
  if (std::system(befehl.c_str()) != 0) return false;
  double rsync = sekunden(Uhr::now() - start_rsync);

  auto a = baue(lz, fall / "daten-a");
  auto b = baue(lz, fall / "daten-b");
  bietet_an(a, 1, b);
  bietet_an(b, 2, a);
  auto start = Uhr::now();
  if (std::getenv("KIVRA_BENCH_PROTOKOLL"))
    std::fprintf(stderr, "%8.3f Abgleich beginnt\n", sekunden(start - protokoll_null));
  a.d->setze_ordner(fall / "quelle");
  b.d->setze_ordner(fall / "ziel");
  bool fertig = false;
  while (Uhr::now() - start < 30min) {
    {
      auto g = b.d->sperre();
      fertig = b.d->lage.empfangen >= dateien;
    }
    if (fertig) break;
    std::this_thread::sleep_for(5ms);
  }
  double sync = sekunden(Uhr::now() - start);
  kivra_ordner::beende_dienst(*a.d);
  kivra_ordner::beende_dienst(*b.d);
  fuehre_aus(lz, kivra_net::schliesse_geraet(a.geraet));
  fuehre_aus(lz, kivra_net::schliesse_geraet(b.geraet));
  // What the sync writes at the least on one disk: the host's store, the guest's store and the
  // guest's folder each hold a copy, and the guest's two must be on the disk before they count.
  // Measured after the sync, with its copies gone, so both start from the same page cache.
  for (auto* weg : {"daten-a", "daten-b", "ziel"}) fs::remove_all(fall / weg);
  auto start_drei = Uhr::now();
  befehl = fmt::format("for k in 1 2 3; do cp -r '{}' '{}'$k || exit 1; done && sync", (fall / "quelle").string(),
                       (fall / "drei").string());
  if (std::system(befehl.c_str()) != 0) return false;
  double drei = sekunden(Uhr::now() - start_drei);
  if (fertig)
    std::printf(
        "%-22s %6llu Dateien %8.1f MiB: Abgleich %7.2f s (%7.1f MiB/s), rsync -a %6.2f s, Verhaeltnis %.2f; "
        "cp -r mit sync %6.2f s, Verhaeltnis %.2f; drei Kopien mit sync %6.2f s, Verhaeltnis %.2f\n",
        name.c_str(), static_cast<unsigned long long>(dateien), bytes / 1048576.0, sync, bytes / 1048576.0 / sync,
        rsync, sync / rsync, cp, sync / cp, drei, sync / drei);
  else std::printf("%-22s nicht fertig nach %.0f s\n", name.c_str(), sync);
  fs::remove_all(fall);
  return fertig;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path arbeit = fs::path(argc > 1 ? argv[1] : "/tmp") / ("kivra-bench-ordner-" + std::to_string(::getpid()));
  kivra_testhilfe::Relay relay;
  const std::string relay_url = relay.url();
  if (relay_url.empty()) return 1;
  ::setenv("KIVRA_RELAY", relay_url.c_str(), 1);
  ::setenv("KIVRA_BIND", "127.0.0.1", 1);
  ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
  // KIVRA_BENCH_PROTOKOLL set: the folder sync's log lines with the time since start, to see where it goes
  if (std::getenv("KIVRA_BENCH_PROTOKOLL")) {
    kivra_laufzeit::protokoll::setze_abnehmer([](const kivra_laufzeit::protokoll::Ereignis& e) {
      if (!e.ziel.starts_with("kivra_ordner") && !e.ziel.starts_with("kivra_blobs")) return;
      std::fprintf(stderr, "%8.3f %s\n", sekunden(Uhr::now() - protokoll_null),
                   kivra_laufzeit::protokoll::als_zeile(e).c_str());
    });
  }
  auto lz = kivra_laufzeit::Laufzeit::baue(4, "kivra-bench");
  if (!lz) return 1;
  std::printf(
      "Ordnerabgleich zweier Mitglieder ueber Loopback, Anker: rsync -a desselben Ordners (Verhaeltnis = Abgleich / "
      "Anker)\n");
  std::string nur = argc > 2 ? argv[2] : "";
  bool gut = true;
  if (nur != "gross")
    gut &= miss(**lz, arbeit, "1000 kleine Dateien", 1000, 1000 * 2500, [](const fs::path& q) {
      std::string inhalt(2500, ' ');
      for (int i = 0; i < 1000; ++i) {
        fs::path p = q / fmt::format("d{:02}", i / 100) / fmt::format("datei-{:04}.txt", i);
        fs::create_directories(p.parent_path());
        // every file its own content, so each one travels
        for (size_t k = 0; k < inhalt.size(); ++k) inhalt[k] = static_cast<char>('a' + (i * 31 + k) % 26);
        std::snprintf(inhalt.data(), 16, "%015d", i);
        std::ofstream(p, std::ios::binary) << inhalt;
      }
    });
  if (nur != "klein")
    gut &= miss(**lz, arbeit, "eine Datei von 1 GiB", 1, uint64_t{1} << 30, [](const fs::path& q) {
      std::ofstream f(q / "gross.bin", std::ios::binary);
      std::vector<char> stueck(1 << 20);
      for (int m = 0; m < 1024; ++m) {
        for (size_t k = 0; k < stueck.size(); k += 64) stueck[k] = static_cast<char>(m * 7 + k / 64);
        f.write(stueck.data(), static_cast<std::streamsize>(stueck.size()));
      }
    });
  fs::remove_all(arbeit);
  (*lz)->beende();
  return gut ? 0 : 1;
}
