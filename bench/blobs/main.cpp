// Import of a 1 GiB file into the store and its transfer over the in-memory pipe and between two
// endpoints over loopback QUIC, beside a plain `cp` of the same file as the local limit and a bare
// QUIC stream of the same size between the same endpoints. Usage: bench-blobs [file] [MiB]

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "kivra_blobs/quic.hpp"
#include "kivra_blobs/uebertragung.hpp"

using namespace kivra_blobs;
namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;
using kivra_laufzeit::fehler;

static double sekunden(Uhr::time_point a) { return std::chrono::duration<double>(Uhr::now() - a).count(); }

// Each measurement starts on a settled disk: none pays for the write-back of the one before.
static void leere_platte() { ::sync(); }

int main(int argc, char** argv) {
  fs::path pfad = argc > 1 ? argv[1] : "/tmp/kivra-bench-1g.bin";
  size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  if (!fs::exists(pfad) || fs::file_size(pfad) != mib << 20) {
    std::ofstream f(pfad, std::ios::binary);
    std::vector<char> stueck(1 << 20);
    for (size_t i = 0; i < mib; ++i) {
      for (size_t k = 0; k < stueck.size(); ++k) stueck[k] = static_cast<char>((k * 31 + i * 7) % 251);
      f.write(stueck.data(), std::streamsize(stueck.size()));
    }
  }
  double mb = static_cast<double>(fs::file_size(pfad)) / 1e6;
  fs::path ordner = fs::temp_directory_path() / ("kivra-bench-blobs-" + std::to_string(getpid()));
  fs::remove_all(ordner);
  fs::create_directories(ordner);

  auto t = Uhr::now();
  std::system(("cp " + pfad.string() + " " + (ordner / "kopie").string() + " && sync -f " + ordner.string()).c_str());
  double cp_s = sekunden(t);

  auto quelle = Ablage::oeffne(ordner / "a", ordner / "a" / "blobs.db").value();
  auto ziel = Ablage::oeffne(ordner / "b", ordner / "b" / "blobs.db").value();
  leere_platte();
  t = Uhr::now();
  auto g = quelle->importiere(pfad).value();
  double import_s = sekunden(t);
  // as the folder sync imports: its sync is collected for the whole round, so none here
  t = Uhr::now();
  std::system(("cp " + pfad.string() + " " + (ordner / "kopie2").string()).c_str());
  double cp_ohne_s = sekunden(t);
  auto gesammelt = Ablage::oeffne(ordner / "c", ordner / "c" / "blobs.db").value();
  gesammelt->sammle_sicherungen(true);
  t = Uhr::now();
  (void)gesammelt->importiere(pfad).value();
  double import_ohne_s = sekunden(t);

  asio::io_context ctx;
  Ausgabe ausgabe(quelle, [](const Hash&) { return true; });
  Holer holer(ziel, [&](const GeraeteId&) -> asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>> {
    auto [hier, dort] = speicherverbindung(ctx.get_executor());
    asio::co_spawn(ctx, ausgabe.bediene(dort), asio::detached);
    co_return hier;
  });
  leere_platte();
  t = Uhr::now();
  auto f = asio::co_spawn(ctx, holer.hole(g.hash, Format::Raw, {GeraeteId{}}, uint64_t{1} << 40), asio::use_future);
  ctx.run();
  auto r = f.get();
  double hol_s = sekunden(t);
  if (!r) std::printf("Holen fehlgeschlagen: %s\n", r.error().voll().c_str());

  // The same blob between two real endpoints on 127.0.0.1.
  // a store of its own: "c" already holds the collected import of the same blob
  auto ueber_netz = Ablage::oeffne(ordner / "d", ordner / "d" / "blobs.db").value();
  auto endpunkt = [] {
    kivra_p2p::Endpunktoptionen o;
    o.bind_adresse = "127.0.0.1";
    o.alpns = {std::string(blob_alpn)};
    return kivra_p2p::Endpunkt::binde(std::move(o)).value();
  };
  auto anbieter = endpunkt();
  auto abholer = endpunkt();
  // The provider runs on a thread of its own, as it does in another process on a real device:
  // sharing one thread with the fetcher, each side's work would hold the other's reads and writes.
  asio::io_context netz, anbieter_netz;
  auto anbieter_arbeit = asio::make_work_guard(anbieter_netz);
  asio::co_spawn(
      anbieter_netz,
      [&]() -> asio::awaitable<void> {
        bool erste = true;
        while (auto versuch = co_await anbieter->naechster_versuch()) {
          auto v = co_await versuch->annehmen();
          if (!v) continue;
          if (std::exchange(erste, false)) {
            // the anchor's connection: read its one stream to the end
            auto leser = [](std::shared_ptr<kivra_p2p::Verbindung> v) -> asio::awaitable<void> {
              auto r = co_await v->nimm_uni();
              if (!r) co_return;
              std::vector<uint8_t> p(256 * 1024);
              for (;;) {
                auto n = co_await r->lies(p);
                if (!n || *n == 0) co_return;
              }
            };
            asio::co_spawn(anbieter_netz, leser(*v), asio::detached);
            continue;
          }
          asio::co_spawn(anbieter_netz, ausgabe.bediene(ueber_quic(*v)), asio::detached);
        }
      },
      asio::detached);
  Holer quic_holer(ueber_netz, [&](const GeraeteId&) -> asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>> {
    kivra_p2p::Knotenadresse ziel_adresse{anbieter->id(), std::nullopt, anbieter->direkte_adressen()};
    auto v = co_await abholer->verbinde(ziel_adresse, std::string(blob_alpn));
    if (!v) co_return std::unexpected(std::move(v.error()));
    co_return ueber_quic(*v);
  });
  Ergebnis<void> rq = fehler("nicht gelaufen");
  double quic_s = 0, strom_s = 0;
  asio::co_spawn(
      netz,
      [&]() -> asio::awaitable<void> {
        // Anchor: the same number of bytes over one bare stream between the same endpoints, so the
        // blob path's own cost shows apart from the machine's load.
        kivra_p2p::Knotenadresse adresse{anbieter->id(), std::nullopt, anbieter->direkte_adressen()};
        if (auto v = co_await abholer->verbinde(adresse, std::string(blob_alpn))) {
          auto bytes = static_cast<uint64_t>(fs::file_size(pfad));
          auto t_strom = Uhr::now();
          auto s = co_await (*v)->oeffne_uni();
          if (s) {
            std::vector<uint8_t> block(256 * 1024, 0x5a);
            for (uint64_t i = 0; i < bytes; i += block.size())
              (void)co_await s->schreibe_alles(std::span(block).first(std::min<uint64_t>(block.size(), bytes - i)));
            (void)s->beende();
            (void)co_await s->warte_bestaetigt();
            strom_s = sekunden(t_strom);
          }
          (*v)->schliesse(0, "");
        }
        leere_platte();
        t = Uhr::now();
        std::vector<GeraeteId> geraete{anbieter->id()};
        rq = co_await quic_holer.hole(g.hash, Format::Raw, std::move(geraete), uint64_t{1} << 40);
        quic_s = sekunden(t);
        co_await abholer->schliesse();
        co_await anbieter->schliesse();
      },
      asio::detached);
  std::thread anbieter_faden([&] { anbieter_netz.run(); });
  netz.run();
  anbieter_arbeit.reset();
  anbieter_faden.join();
  if (!rq) std::printf("Holen über QUIC fehlgeschlagen: %s\n", rq.error().voll().c_str());

  std::printf("cp (mit sync): %.0f MB/s\n", mb / cp_s);
  std::printf("Import: %.0f MB/s, Verhältnis zu cp %.2f\n", mb / import_s, cp_s / import_s);
  std::printf("Import ohne Sicherung (wie im Ordnerabgleich): %.0f MB/s, Verhältnis zu cp ohne sync %.2f\n",
              mb / import_ohne_s, cp_ohne_s / import_ohne_s);
  std::printf("Übertragung (Speicherrohr, geprüft und gespeichert): %.0f MB/s, Verhältnis zu cp %.2f\n", mb / hol_s,
              cp_s / hol_s);
  std::printf("Blanker QUIC-Strom über 127.0.0.1 (Anker): %.0f MB/s\n", mb / strom_s);
  std::printf(
      "Übertragung (QUIC über 127.0.0.1, geprüft und gespeichert): %.0f MB/s, Verhältnis zu cp %.2f, "
      "zum blanken Strom %.2f\n",
      mb / quic_s, cp_s / quic_s, strom_s / quic_s);
  ueber_netz.reset();
  quelle.reset();
  ziel.reset();
  fs::remove_all(ordner);
  return r && rq ? 0 : 1;
}
