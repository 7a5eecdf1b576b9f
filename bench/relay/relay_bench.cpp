// Relay throughput: 1200-byte packets (a QUIC datagram) from device A to device B through an
// in-process RelayServer on 127.0.0.1, both ends RelayKlient. Anchor: the same packet stream
// written and read over one plain loopback TCP connection in the same run.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <kivra_p2p/relay.hpp>

using namespace kivra_p2p;
using Uhr = std::chrono::steady_clock;

namespace {
constexpr size_t paket_bytes = 1200;
constexpr size_t anzahl = 200'000;

double relay_mb_s(size_t& angekommen_out) {
  RelayEinstellungen e;
  e.listen = "127.0.0.1:0";
  e.grenzen.rate_bytes_pro_s = 1ull << 40;
  e.grenzen.rate_stoss_bytes = 1ull << 40;
  auto server = RelayServer::starte(e);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().voll().c_str());
    std::exit(1);
  }
  asio::io_context ioc;
  auto arbeit = asio::make_work_guard(ioc);
  std::thread faden([&] { ioc.run(); });
  const auto sa = Schluesselpaar::neu(), sb = Schluesselpaar::neu();
  std::atomic<size_t> angekommen = 0;
  auto a = RelayKlient::starte(ioc.get_executor(), (*server)->url(), sa, {});
  auto b = RelayKlient::starte(ioc.get_executor(), (*server)->url(), sb,
                               [&](const KnotenId&, std::span<const uint8_t>) { ++angekommen; });
  while (!a->verbunden() || !b->verbunden()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::vector<uint8_t> paket(paket_bytes, 0x42);
  const auto start = Uhr::now();
  // The client drops when its queue is full, as a QUIC sender's datagrams would be: pace by
  // keeping at most a queue's worth in flight.
  size_t gesendet = 0;
  while (gesendet < anzahl) {
    if (gesendet - angekommen < 512) {
      a->sende(sb.oeffentlich, paket);
      ++gesendet;
    } else {
      std::this_thread::yield();
    }
    if (Uhr::now() - start > std::chrono::seconds(60)) break;
  }
  const uint64_t verworfen = a->verworfene_pakete();
  while (angekommen + verworfen < gesendet && Uhr::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double s = std::chrono::duration<double>(Uhr::now() - start).count();
  angekommen_out = angekommen;
  a->schliesse();
  b->schliesse();
  arbeit.reset();
  ioc.stop();
  faden.join();
  return static_cast<double>(angekommen) * paket_bytes / s / 1e6;
}

double tcp_mb_s() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor akz(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket aus(ioc), ein(ioc);
  aus.connect(akz.local_endpoint());
  akz.accept(ein);
  aus.set_option(asio::ip::tcp::no_delay(true));
  const std::vector<uint8_t> paket(paket_bytes + 37, 0x42);  // the same bytes plus a relay frame's header and id
  const auto start = Uhr::now();
  std::thread leser([&] {
    std::vector<uint8_t> b(paket.size());
    for (size_t i = 0; i < anzahl; ++i) asio::read(ein, asio::buffer(b));
  });
  for (size_t i = 0; i < anzahl; ++i) asio::write(aus, asio::buffer(paket));
  leser.join();
  const double s = std::chrono::duration<double>(Uhr::now() - start).count();
  return static_cast<double>(anzahl) * paket_bytes / s / 1e6;
}
}  // namespace

int main() {
  size_t angekommen = 0;
  const double relay = relay_mb_s(angekommen);
  const double tcp = tcp_mb_s();
  std::printf("relay: %.1f MB/s Nutzdaten (%zu von %zu Paketen zu %zu Bytes angekommen)\n", relay, angekommen, anzahl,
              paket_bytes);
  std::printf("anker (eine TCP-Verbindung auf loopback): %.1f MB/s\n", tcp);
  std::printf("verhaeltnis relay/anker: %.3f\n", relay / tcp);
  return 0;
}
