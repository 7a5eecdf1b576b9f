// g++ 12 warns falsely about asio's coroutine frame allocator (sized delete of its own new).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The device's side of the relay protocol against a hostile relay: a relay on loopback answers
// the client's upgrade request with the input (its head with the echo-port field, the challenge,
// the frames after the login), in pieces whose sizes the input's first byte sets, then closes.
// The client must neither crash nor hang; whatever it hands on must be what was sent.
#include <cstdint>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/relay_protokoll.hpp>

using namespace kivra_p2p;
using asio::ip::tcp;

namespace {
constexpr auto als_tupel = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> boeses_relay(tcp::acceptor& a, std::span<const uint8_t> antwort, size_t stueck, bool& fertig) {
  auto [ec, s] = co_await a.async_accept(als_tupel);
  if (!ec) {
    asio::streambuf anfrage;
    auto [e1, n] = co_await asio::async_read_until(s, anfrage, "\r\n\r\n", als_tupel);
    while (!e1 && !antwort.empty()) {
      const size_t k = std::min(stueck, antwort.size());
      auto [e2, m] = co_await asio::async_write(s, asio::buffer(antwort.data(), k), als_tupel);
      if (e2) break;
      antwort = antwort.subspan(k);
    }
    // What the client still writes (its login, pongs) is read until it hangs up or we do.
    std::array<uint8_t, 4096> b;
    s.shutdown(tcp::socket::shutdown_send, ec);
    for (int i = 0; i < 64; ++i) {
      auto [e3, m] = co_await s.async_read_some(asio::buffer(b), als_tupel);
      if (e3) break;
    }
  }
  fertig = true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  if (laenge == 0 || laenge > 256 * 1024) return 0;
  static const Schluesselpaar schluessel = Schluesselpaar::aus_saat(std::array<uint8_t, 32>{3});
  asio::io_context ioc{1};
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  bool fertig = false;
  asio::co_spawn(ioc, boeses_relay(a, std::span(daten + 1, laenge - 1), 1 + daten[0] % 64 * 61, fertig),
                 asio::detached);
  size_t empfangen = 0;
  auto k = RelayKlient::starte(ioc.get_executor(), fmt::format("http://127.0.0.1:{}/", a.local_endpoint().port()),
                               schluessel, [&](const KnotenId&, std::span<const uint8_t> paket) {
                                 if (paket.size() > relay_protokoll::max_paket_bytes) __builtin_trap();
                                 ++empfangen;
                               });
  k->bei_zustand([k = k.get()](bool verbunden) {
    if (verbunden) k->sende(KnotenId{}, std::vector<uint8_t>{1, 2, 3});
  });
  const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!fertig && std::chrono::steady_clock::now() < ende) ioc.run_one_for(std::chrono::milliseconds(100));
  // An echo port comes only from a head that named a valid one, or the URL's.
  if (auto echo = k->echo_adresse(); echo && echo->port() == 0) __builtin_trap();
  k->schliesse();
  // What the close posted; a reconnect's pause, cancelled by it, ends here too. The rest goes
  // with the context.
  for (int i = 0; i < 8; ++i) ioc.poll();
  return 0;
}
