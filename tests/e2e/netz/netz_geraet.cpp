// kivra-netz-geraet: one endpoint on the default sockets with the relay from KIVRA_RELAY and the
// relay host's directory, for the tests across network namespaces.
//   kivra-netz-geraet warte          accepts connections and echoes every bidirectional stream
//   kivra-netz-geraet verbinde ID    connects by id alone and sends 8 bytes every 200 ms
// Lines on standard output:
//   "id HEX"                  the relay is connected
//   "stun IP:PORT"            the relay host's echo told us our public address
//   "verbunden weg=WEG"       a connection is up, with its path at that moment
//   "weg WEG echo N"          every 250 ms: the newest connection's path, echoes so far
//   "ende TEXT" / "fehler TEXT"
// SIGTERM or SIGINT closes the endpoint and ends the program.

// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <kivra_p2p/endpunkt.hpp>

using namespace kivra_p2p;
using namespace std::chrono_literals;

namespace {

constexpr const char* alpn = "kivra-netz/1";

void zeile(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const char* weg_name(Wegart w) {
  switch (w) {
    case Wegart::Direkt: return "Direkt";
    case Wegart::PerRelay: return "PerRelay";
    case Wegart::Unklar: break;
  }
  return "Unklar";
}

std::string text(const asio::ip::udp::endpoint& e) { return fmt::format("{}:{}", e.address().to_string(), e.port()); }

struct Zustand {
  std::shared_ptr<Endpunkt> ep;
  std::shared_ptr<Verbindung> neueste;
  std::atomic<uint64_t> echos{0};
};

asio::awaitable<void> schlafe(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> melde(std::shared_ptr<Zustand> z) {
  bool stun_gemeldet = false;
  for (;;) {
    if (!stun_gemeldet) {
      if (auto a = z->ep->oeffentliche_adresse()) {
        zeile("stun " + text(*a));
        stun_gemeldet = true;
      }
    }
    if (z->neueste) {
      zeile(fmt::format("weg {} echo {}", weg_name(z->neueste->wegart()), z->echos.load()));
      if (auto e = z->neueste->ende()) {
        zeile("ende " + e->als_fehler().voll());
        z->neueste.reset();
      }
    }
    co_await schlafe(250ms);
  }
}

asio::awaitable<void> echo(std::shared_ptr<Zustand> z, std::shared_ptr<Verbindung> v) {
  for (;;) {
    auto s = co_await v->nimm_bidi();
    if (!s) co_return;
    std::vector<uint8_t> puffer(4096);
    for (;;) {
      auto n = co_await s->empfangen.lies(puffer);
      if (!n || *n == 0) break;
      if (!co_await s->senden.schreibe_alles(std::span<const uint8_t>(puffer.data(), *n))) break;
      z->echos += *n / 8;
    }
  }
}

asio::awaitable<void> warte(std::shared_ptr<Zustand> z) {
  for (;;) {
    auto versuch = co_await z->ep->naechster_versuch();
    if (!versuch) co_return;
    auto v = co_await versuch->annehmen();
    if (!v) {
      zeile("fehler " + v.error().voll());
      continue;
    }
    zeile(fmt::format("verbunden weg={}", weg_name((*v)->wegart())));
    z->neueste = *v;
    asio::co_spawn(co_await asio::this_coro::executor, echo(z, *v), asio::detached);
  }
}

asio::awaitable<void> verbinde(std::shared_ptr<Zustand> z, KnotenId id) {
  Knotenadresse ziel;  // by id alone: the relay at once, direct candidates from the directory
  ziel.id = id;
  std::string a = alpn;
  auto v = co_await z->ep->verbinde(ziel, a);
  if (!v) {
    zeile("fehler " + v.error().voll());
    std::exit(1);
  }
  zeile(fmt::format("verbunden weg={}", weg_name((*v)->wegart())));
  z->neueste = *v;
  auto s = co_await (*v)->oeffne_bidi();
  if (!s) {
    zeile("fehler " + s.error().voll());
    co_return;
  }
  std::array<uint8_t, 8> aus{}, ein{};
  for (uint64_t n = 0;; ++n) {
    for (size_t i = 0; i < 8; ++i) aus[i] = uint8_t(n >> (8 * i));
    if (!co_await s->senden.schreibe_alles(aus)) co_return;
    size_t gelesen = 0;
    while (gelesen < ein.size()) {
      auto r = co_await s->empfangen.lies(std::span<uint8_t>(ein.data() + gelesen, ein.size() - gelesen));
      if (!r || *r == 0) co_return;
      gelesen += *r;
    }
    if (ein != aus) {
      zeile("fehler Echo verfälscht");
      co_return;
    }
    ++z->echos;
    co_await schlafe(200ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view art = argc > 1 ? argv[1] : "";
  std::optional<KnotenId> ziel;
  if (art == "verbinde" && argc > 2) ziel = id_aus_hex(argv[2]);
  if (!(art == "warte" && argc == 2) && !(art == "verbinde" && argc == 3 && ziel)) {
    std::fprintf(stderr, "Aufruf: kivra-netz-geraet warte | verbinde GERAETE-ID\n");
    return 2;
  }
  const char* relay = std::getenv("KIVRA_RELAY");
  if (!relay || !*relay) {
    std::fprintf(stderr, "kivra-netz-geraet: KIVRA_RELAY fehlt\n");
    return 2;
  }

  Endpunktoptionen o;
  o.relay_url = relay;
  o.verzeichnis = true;
  o.alpns = {alpn};
  auto ep = Endpunkt::binde(o);
  if (!ep) {
    zeile("fehler " + ep.error().voll());
    return 1;
  }
  auto z = std::make_shared<Zustand>();
  z->ep = *ep;

  asio::io_context io;
  asio::signal_set signale(io, SIGTERM, SIGINT);
  bool ende = false;
  signale.async_wait([&](std::error_code, int) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await z->ep->schliesse();
          ende = true;
          io.stop();
        },
        asio::detached);
  });
  asio::co_spawn(
      io,
      [z, ziel]() -> asio::awaitable<void> {
        auto s = z->ep->relaystand();
        while (!s.verbunden) s = co_await z->ep->warte_relaystand(s);
        zeile("id " + als_hex(z->ep->id()));
        asio::co_spawn(co_await asio::this_coro::executor, melde(z), asio::detached);
        if (ziel) co_await verbinde(z, *ziel);
        else co_await warte(z);
      },
      asio::detached);
  io.run();
  z->neueste.reset();
  z->ep.reset();
  return ende ? 0 : 1;
}
