/*
 * Lets a test be written as one coroutine that binds endpoints, connects them and checks results
 * in sequence. Failures travel as exceptions: MUSS and ok throw, and lauf catches what leaves the
 * body and turns it into a gtest failure. Connections are built from two halves, verbinde on one
 * side and nimm_an on the other, which paar runs at the same time. lies_alles and muster serve the
 * data checks, one collecting a stream and the other producing bytes that can be made again for
 * comparison.
 */
#pragma once
// Test helpers: endpoints on 127.0.0.1 and a coroutine test body run under a time limit.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include <kivra_p2p/endpunkt.hpp>

namespace kivra_p2p::test {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Throws, so a failed check ends the coroutine (gtest's ASSERT_* cannot return from one).
#define MUSS(x)                                                                                 \
  do {                                                                                          \
    if (!(x)) throw std::runtime_error(fmt::format("{}:{}: MUSS({})", __FILE__, __LINE__, #x)); \
  } while (0)

// Unwraps a result or throws its error with was in front, so the failing step shows in the test
// output. For void there is no value to move out, hence the constexpr branch.
template <class T>
T ok(kivra_laufzeit::Ergebnis<T> e, const char* was = "") {
  if (!e) throw std::runtime_error(fmt::format("{}: {:#}", was, e.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*e);
}

inline std::string fehlertext(const kivra_laufzeit::Fehler& f) { return f.voll(); }

// Runs the body on a fresh io_context; fails the test when it throws or takes longer than `frist`.
inline void lauf(std::function<asio::awaitable<void>()> rumpf, std::chrono::seconds frist = 30s) {
  asio::io_context io;
  bool fertig = false;
  std::exception_ptr fehler;
  // rumpf stays alive as a parameter for the whole run. That matters because a coroutine lambda
  // reaches its captures through the closure object, which must outlive it.
  asio::co_spawn(io, rumpf(), [&](std::exception_ptr e) {
    fertig = true;
    fehler = e;
  });
  // Returns when no work is left or the time is up. Only fertig decides the outcome, so a detached
  // task still pending after the body ends uses up time but does not fail the test.
  io.run_for(frist);
  ASSERT_TRUE(fertig) << "Zeitlimit überschritten";
  if (fehler) {
    try {
      std::rethrow_exception(fehler);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
}

inline std::shared_ptr<Endpunkt> neuer_endpunkt(std::vector<std::string> alpns = {"test/1"},
                                                std::function<void(Endpunktoptionen&)> anpassen = {}) {
  Endpunktoptionen o;
  o.alpns = std::move(alpns);
  o.bind_adresse = "127.0.0.1";
  // Runs after the defaults and before binding, so a test can override any of them.
  if (anpassen) anpassen(o);
  auto e = Endpunkt::binde(std::move(o));
  if (!e) throw std::runtime_error(e.error().voll());
  return *e;
}

inline Knotenadresse adresse_von(const Endpunkt& e) {
  // No relay is given, which leaves only the bound addresses for connecting.
  return Knotenadresse{e.id(), std::nullopt, e.gebundene_adressen()};
}

inline asio::awaitable<std::shared_ptr<Verbindung>> nimm_an(std::shared_ptr<Endpunkt> e) {
  auto versuch = co_await e->naechster_versuch();
  MUSS(versuch.has_value());
  co_return ok(co_await versuch->annehmen(), "annehmen");
}

inline asio::awaitable<std::shared_ptr<Verbindung>> verbinde(std::shared_ptr<Endpunkt> von, const Endpunkt& zu,
                                                             std::string alpn = "test/1") {
  co_return ok(co_await von->verbinde(adresse_von(zu), std::move(alpn)), "verbinden");
}

// A connected pair: client side first.
inline asio::awaitable<std::pair<std::shared_ptr<Verbindung>, std::shared_ptr<Verbindung>>> paar(
    std::shared_ptr<Endpunkt> a, std::shared_ptr<Endpunkt> b, std::string alpn = "test/1") {
  // Both halves must run together, since b has to accept while a is still connecting. If one
  // throws, the operator cancels the other and passes the exception on.
  auto [x, y] = co_await (verbinde(a, *b, alpn) && nimm_an(b));
  co_return std::make_pair(x, y);
}

inline asio::awaitable<void> schlafe_ms(int ms) {
  // Suspends only this coroutine; the other tasks on the io_context go on running, which a thread
  // sleep would prevent.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Reads a stream to its end.
inline asio::awaitable<kivra_laufzeit::Ergebnis<std::vector<uint8_t>>> lies_alles(Empfangsstrom& s) {
  std::vector<uint8_t> alles;
  std::vector<uint8_t> puffer(65536);
  for (;;) {
    auto n = co_await s.lies(puffer);
    // An error discards what was read so far; zero bytes mark the regular end of the stream.
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return alles;
    alles.insert(alles.end(), puffer.begin(), puffer.begin() + long(*n));
  }
}

// The same n and saat give the same bytes, so a receiver's data can be compared without passing
// the original along. The output is taken from bit 16 upwards because the low bits of such a
// generator repeat after short periods.
inline std::vector<uint8_t> muster(size_t n, uint8_t saat = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = saat * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

}  // namespace kivra_p2p::test
