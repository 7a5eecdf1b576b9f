// The transfer protocol between two real endpoints over loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <set>
#include <thread>

#include "kivra_blobs/blake3.hpp"
#include "kivra_blobs/quic.hpp"
#include "kivra_blobs/speicher.hpp"
#include "kivra_blobs/uebertragung.hpp"

using namespace kivra_blobs;
namespace fs = std::filesystem;

namespace {

// The seed gives each blob its own content, and the i / 1009 term shifts the pattern so that it
// doesn't simply repeat every 253 bytes.
std::vector<uint8_t> muster(size_t n, uint8_t saat) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((i * 31 + saat * 7 + i / 1009) % 253);
  return d;
}

// Throws on failure, because ASSERT needs a function returning void and this one returns the
// endpoint.
std::shared_ptr<kivra_p2p::Endpunkt> endpunkt() {
  kivra_p2p::Endpunktoptionen o;
  o.bind_adresse = "127.0.0.1";
  o.alpns = {std::string(blob_alpn)};
  auto e = kivra_p2p::Endpunkt::binde(std::move(o));
  if (!e) throw std::runtime_error(e.error().voll());
  return *e;
}

}  // namespace

// Stores blobs in one store, serves them from one endpoint, fetches them through another and
// compares the bytes in the second store. The network coroutines run on a thread of their own,
// while the test body waits on futures.
TEST(BlobsUeberQuic, viele_kleine_und_ein_grosser_blob) {
  fs::path ordner = fs::temp_directory_path() / ("kivra-blobs-quic-" + std::to_string(::getpid()));
  fs::remove_all(ordner);
  auto quelle = Ablage::oeffne(ordner / "a", ordner / "a" / "blobs.db").value();
  auto ziel = Ablage::oeffne(ordner / "b", ordner / "b" / "blobs.db").value();
  std::set<Hash> frei;
  std::vector<std::pair<Hash, std::vector<uint8_t>>> blobs;
  for (uint8_t i = 0; i < 30; ++i) {
    // Sizes run from 50 to 2863 bytes. The large blob below has 5 bytes beyond 12 MiB, so it
    // doesn't end on an even boundary.
    auto d = muster(50 + 97 * i, i);
    blobs.emplace_back(quelle->speichere(d, Format::Raw).value().hash, d);
  }
  auto gross = muster(12 * 1024 * 1024 + 5, 99);
  blobs.emplace_back(quelle->speichere(gross, Format::Raw).value().hash, gross);
  for (auto& [h, d] : blobs) frei.insert(h);
  // The lambda refers to frei and is called while serving. The set is filled before the thread
  // starts and isn't changed afterwards, so it needs no lock.
  auto ausgabe = std::make_shared<Ausgabe>(quelle, [&](const Hash& h) { return frei.contains(h); });

  auto anbieter = endpunkt();
  auto holer_ep = endpunkt();
  asio::io_context ctx;
  // Keeps run() from returning while no coroutine has been started yet.
  auto arbeit = asio::make_work_guard(ctx);
  std::thread faden([&] { ctx.run(); });

  // The provider's accept loop: every blob connection is served on its own.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto versuch = co_await anbieter->naechster_versuch();
          if (!versuch) co_return;
          auto v = co_await versuch->annehmen();
          // A failed handshake costs only that connection; the loop goes on with the next.
          if (!v) continue;
          // Started separately, so a long transfer doesn't keep the loop from accepting others.
          asio::co_spawn(ctx, ausgabe->bediene(ueber_quic(*v)), asio::detached);
        }
      },
      asio::detached);

  auto ziel_adresse = kivra_p2p::Knotenadresse{anbieter->id(), std::nullopt, anbieter->direkte_adressen()};
  // The Holer is given this function to connect by device id. Only one provider exists here, so
  // its address is copied and the id filled in.
  Holer holer(ziel, [&](const GeraeteId& id) -> asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>> {
    auto a = ziel_adresse;
    a.id = id;
    auto v = co_await holer_ep->verbinde(a, std::string(blob_alpn));
    if (!v) co_return std::unexpected(std::move(v.error()));
    co_return ueber_quic(*v);
  });
  auto hole_alle = [&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < blobs.size(); ++i) {
      std::vector<GeraeteId> geraete{anbieter->id()};
      auto r = co_await holer.hole(blobs[i].first, Format::Raw, std::move(geraete), uint64_t{1} << 30);
      // EXPECT is needed here, as ASSERT contains a plain return, which a coroutine doesn't allow.
      EXPECT_TRUE(r) << blobs[i].second.size() << ": " << (r ? "" : r.error().voll());
    }
  };
  auto fertig = asio::co_spawn(ctx, hole_alle(), asio::use_future);
  ASSERT_EQ(fertig.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  // Rethrows an exception that escaped from the coroutine, which would otherwise go unnoticed.
  fertig.get();
  for (auto& [h, d] : blobs) EXPECT_EQ(ziel->lies(h, uint64_t{1} << 30).value(), d);

  auto schluss = [&]() -> asio::awaitable<void> {
    co_await holer_ep->schliesse();
    co_await anbieter->schliesse();
  };
  // Both endpoints must close while the context still runs, since closing is itself a coroutine.
  // Only then is the guard released, so that run() can return and the thread can be joined.
  asio::co_spawn(ctx, schluss(), asio::use_future).get();
  arbeit.reset();
  faden.join();
  quelle.reset();
  ziel.reset();
  fs::remove_all(ordner);
}
