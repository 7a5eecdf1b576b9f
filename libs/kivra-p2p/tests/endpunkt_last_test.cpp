// Under load and against bad input: priorities, flow control, cancel-safe reads, datagram queues,
// idle timeout and keep-alive, garbage and handshake floods.

#include <sodium.h>

#include "endpunkt_hilfe.hpp"

namespace kivra_p2p::test {
namespace {

// Shows that 64 KiB at priority 10 arrive complete while less than half of an 8 MiB stream at
// priority 0 has been read, and that the low stream still finishes afterwards.
TEST(EndpunktLast, hohe_proritaet_ueberholt_niedrige_auf_voller_leitung) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    const size_t gross = 8 << 20;
    auto niedrig = ok(co_await x->oeffne_uni());
    niedrig.setze_prioritaet(0);
    auto ex = co_await asio::this_coro::executor;
    // The stream and the size go in as parameters, not captures. Parameters are kept in the
    // coroutine's frame, whereas the lambda itself is gone after this statement, so a capture
    // would dangle.
    asio::co_spawn(
        ex,
        [](Sendestrom s, size_t n) -> asio::awaitable<void> {
          auto block = muster(64 * 1024, 7);
          for (size_t i = 0; i < n; i += block.size())
            if (!co_await s.schreibe_alles(block)) co_return;
          (void)s.beende();
        }(std::move(niedrig), gross),
        asio::detached);

    // The high stream is not open yet, so the first one accepted must be the low one.
    auto ln = ok(co_await y->nimm_uni());
    // The low stream is read by its own task; its progress is sampled when the high one is complete.
    auto gelesen_niedrig = std::make_shared<size_t>(0);
    // The counter is shared because the detached reader may outlive the test body. A plain size_t
    // is enough, as both run on the one thread that lauf uses.
    asio::co_spawn(
        ex,
        [](Empfangsstrom s, std::shared_ptr<size_t> zaehler) -> asio::awaitable<void> {
          std::vector<uint8_t> p(65536);
          for (;;) {
            auto n = co_await s.lies(p);
            if (!n || *n == 0) co_return;
            *zaehler += *n;
          }
        }(std::move(ln), gelesen_niedrig),
        asio::detached);
    while (*gelesen_niedrig == 0) co_await schlafe_ms(1);  // the low stream is flowing

    auto hoch = ok(co_await x->oeffne_uni());
    hoch.setze_prioritaet(10);
    auto klein = muster(64 * 1024, 8);
    ok(co_await hoch.schreibe_alles(klein));
    ok(hoch.beende());
    auto hn = ok(co_await y->nimm_uni());
    MUSS(ok(co_await lies_alles(hn)) == klein);
    MUSS(*gelesen_niedrig < gross / 2);
    // Gives the low stream up to 3000 times 5 ms, about 15 seconds, which stays inside the 30
    // seconds lauf allows.
    for (int i = 0; i < 3000 && *gelesen_niedrig < gross; ++i) co_await schlafe_ms(5);
    MUSS(*gelesen_niedrig == gross);
    co_await (a->schliesse() && b->schliesse());
  });
}

// Full rate both ways at once: packets go out in GSO bursts, come in coalesced (GRO) and split,
// and the stream pieces are reused; every byte must arrive in order and unchanged.
TEST(EndpunktLast, volle_leitung_in_beide_richtungen_kommt_unverfaelscht_an) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    const size_t gross = 24 << 20;
    // Different seeds for the two directions, so data delivered to the wrong side would not
    // compare equal.
    auto hin = muster(gross, 11), her = muster(gross, 12);
    // The data is taken by reference, which holds only because hin and her live in the test's
    // frame until all four tasks are awaited.
    auto schreibe = [](std::shared_ptr<Verbindung> v, const std::vector<uint8_t>& d) -> asio::awaitable<void> {
      auto s = ok(co_await v->oeffne_uni());
      // 24 MiB is 25,165,824 bytes: 83 full pieces and a last one of 265,824, which the min cuts
      // to size.
      for (size_t i = 0; i < d.size(); i += 300'000)  // not a multiple of any piece or packet
        ok(co_await s.schreibe_alles(std::span(d).subspan(i, std::min<size_t>(300'000, d.size() - i))));
      ok(s.beende());
    };
    auto lies = [](std::shared_ptr<Verbindung> v) -> asio::awaitable<std::vector<uint8_t>> {
      auto r = ok(co_await v->nimm_uni());
      co_return ok(co_await lies_alles(r));
    };
    // The writers give no value and drop out of the result, leaving just the two received vectors
    // in the order of the readers. Each writer needs its reader running beside it, or flow control
    // would stop it.
    auto [bei_y, bei_x] = co_await ((schreibe(x, hin) && lies(y)) && (schreibe(y, her) && lies(x)));
    MUSS(bei_y == hin);
    MUSS(bei_x == her);
    co_await (a->schliesse() && b->schliesse());
  });
}

// The writer wants to send 24 MiB while the reader stops after one small read. The data must then
// stay with the suspended writer instead of piling up at either end, and all of it must still
// arrive once reading goes on.
TEST(EndpunktLast, langsamer_leser_haelt_den_speicher_begrenzt) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    const size_t gesamt = 24 << 20;
    auto s = ok(co_await x->oeffne_uni());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](Sendestrom s, size_t n) -> asio::awaitable<void> {
          auto block = muster(256 * 1024, 3);
          for (size_t i = 0; i < n; i += block.size())
            if (!co_await s.schreibe_alles(block)) co_return;
          (void)s.beende();
        }(std::move(s), gesamt),
        asio::detached);
    auto r = ok(co_await y->nimm_uni());
    std::vector<uint8_t> p(1024);
    // Waits for the first data, so the pause below measures a transfer that is really under way.
    MUSS(ok(co_await r.lies(p)) > 0);
    co_await schlafe_ms(700);  // nobody reads
    auto st = y->statistik();
    // The limits are 6 MiB on the receiving side and 1 MiB on the sending side, far below the 24
    // MiB on offer.
    MUSS(st.empfang_gepuffert_bytes <= (6u << 20));
    MUSS(x->statistik().sende_gepuffert_bytes <= (1u << 20));
    auto rest = ok(co_await lies_alles(r));
    // The first read took between 1 and 1024 bytes and its count is not kept, so the rest is
    // checked against a range: at most 2048 bytes short of the total, and never above it.
    MUSS(rest.size() + 1024 >= gesamt - 1024 && rest.size() <= gesamt);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(EndpunktLast, abgebrochene_lese_versuche_verlieren_keine_bytes) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    auto daten = muster(200'000, 5);
    auto s = ok(co_await x->oeffne_uni());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](Sendestrom s, std::vector<uint8_t> d) -> asio::awaitable<void> {
          // 40 pieces of 5000 bytes with a pause of 2 ms between them, longer than the 1 ms a read
          // is given below. Reads therefore find the stream empty time and again and are
          // cancelled.
          for (size_t i = 0; i < d.size(); i += 5000) {
            (void)co_await s.schreibe_alles(std::span(d).subspan(i, std::min<size_t>(5000, d.size() - i)));
            co_await schlafe_ms(2);
          }
          (void)s.beende();
        }(std::move(s), daten),
        asio::detached);
    auto r = ok(co_await y->nimm_uni());
    std::vector<uint8_t> erhalten, p(3000);
    int abgebrochen = 0;
    for (;;) {
      // Whichever finishes first cancels the other; index 1 means the timer won. A cancelled read
      // must not have taken bytes from the stream, because p is simply reused and its content
      // ignored.
      auto w = co_await (r.lies(p) || schlafe_ms(1));
      if (w.index() == 1) {
        ++abgebrochen;
        continue;
      }
      size_t n = ok(std::get<0>(std::move(w)));
      if (n == 0) break;
      erhalten.insert(erhalten.end(), p.begin(), p.begin() + long(n));
    }
    MUSS(erhalten == daten);
    // Without at least one cancelled read the comparison above would say nothing about cancelling.
    MUSS(abgebrochen > 0);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(EndpunktLast, datagramm_warteschlangen_verwerfen_die_aeltesten) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    // The number sits in the first four bytes in the machine's own byte order, which is enough
    // since sender and receiver are the same process.
    auto nummer = [](uint32_t i) {
      std::vector<uint8_t> d(1000, 0);
      std::memcpy(d.data(), &i, 4);
      return d;
    };
    // Sending: a burst far beyond the queue; the newest survive.
    const uint32_t n = 3000;
    for (uint32_t i = 0; i < n; ++i) ok(x->sende_datagramm(nummer(i)));
    // Whether the burst overflowed depends on how fast the I/O thread drains it; either way the
    // newest datagram is never the one dropped, and the order holds.
    uint32_t letzte = 0, zuvor = 0;
    bool erstes = true;
    // Ends only on number 2999, so it relies on the last datagram arriving. If that were lost, the
    // next receive would wait until the connection or the time limit ends.
    while (letzte != n - 1) {
      auto d = ok(co_await y->empfange_datagramm());
      std::memcpy(&letzte, d.data(), 4);
      // The first datagram has no predecessor. Without the flag, number 0 would fail the strict
      // comparison with the initial zuvor of 0.
      MUSS(erstes || letzte > zuvor);
      erstes = false;
      zuvor = letzte;
    }
    // Receiving: an unread queue keeps the newest ones.
    for (uint32_t i = 0; i < 600; ++i) {
      // Numbers from 10,000 up cannot be confused with those of the first part, which stop at
      // 2999.
      ok(x->sende_datagramm(nummer(10'000 + i)));
      // A pause after every 16 lets the sending queue drain, so that the losses happen in the
      // unread receiving queue, which is the one checked here.
      if (i % 16 == 15) co_await schlafe_ms(3);
    }
    uint32_t erste_gelesen = 0;
    for (uint32_t gelesen = 0;; ++gelesen) {
      auto d = ok(co_await y->empfange_datagramm());
      std::memcpy(&letzte, d.data(), 4);
      if (gelesen == 0) erste_gelesen = letzte;
      if (letzte == 10'599) break;
    }
    // All 600 were sent before the first read, so a first number above 10,000 means the oldest
    // were the ones dropped. The counter confirms that the receiving side did it.
    MUSS(erste_gelesen > 10'000);
    MUSS(y->statistik().datagramme_verworfen_ein > 0);
    co_await (a->schliesse() && b->schliesse());
  });
}

TEST(EndpunktLast, leerlauf_beendet_und_keep_alive_haelt_offen) {
  lauf([]() -> asio::awaitable<void> {
    // Returns an adjustment for neuer_endpunkt. The inner lambda copies keep, because the outer
    // parameter is gone by the time it is called.
    auto kurz = [](uint32_t keep) {
      return [keep](Endpunktoptionen& o) {
        o.leerlauf_ms = 600;
        o.keep_alive_ms = keep;
      };
    };
    {
      auto a = neuer_endpunkt({"test/1"}, kurz(0));
      auto b = neuer_endpunkt({"test/1"}, kurz(0));
      auto [x, y] = co_await paar(a, b);
      // Nobody has called schliesse yet, so the end must come from the 600 ms idle limit, and its
      // kind must say so.
      auto e = co_await y->geschlossen();
      MUSS(e.art == Verbindungsende::Art::Zeitueberschreitung);
      co_await (a->schliesse() && b->schliesse());
    }
    {
      auto a = neuer_endpunkt({"test/1"}, kurz(150));
      auto b = neuer_endpunkt({"test/1"}, kurz(150));
      auto [x, y] = co_await paar(a, b);
      // More than three idle limits long. A keep-alive every 150 ms leaves room for four within
      // one limit, so a single late one does not end the connection.
      co_await schlafe_ms(2000);
      MUSS(!x->ende() && !y->ende());
      co_await (a->schliesse() && b->schliesse());
    }
  });
}

TEST(EndpunktLast, muell_und_handshake_flut_lassen_verbindungen_heil) {
  lauf([]() -> asio::awaitable<void> {
    auto a = neuer_endpunkt();
    auto b = neuer_endpunkt();
    auto [x, y] = co_await paar(a, b);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket roh(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ziel = b->gebundene_adressen().front();
    std::vector<uint8_t> p;
    auto schicke = [&](const std::vector<uint8_t>& d) { roh.send_to(asio::buffer(d), ziel); };
    for (int i = 0; i < 2000; ++i) {
      // Sizes run from 1 to 1400, or from 0 to 1399 for every seventh packet, so empty datagrams
      // can occur as well. The size checks in the cases below are needed for them.
      size_t n = size_t(randombytes_uniform(1400)) + (i % 7 == 0 ? 0 : 1);
      p.resize(n);
      randombytes_buf(p.data(), p.size());
      switch (i % 5) {
        case 0:  // a long-header Initial of version 1 with junk inside: a fake handshake
          p.resize(1200);
          randombytes_buf(p.data(), p.size());
          // The fields must line up for the packet to pass as an Initial: a 16-byte destination id
          // from byte 6, its 8-byte counterpart from byte 23, and no token. The length 0x4480 is a
          // two-byte number meaning 1152, which ends at byte 1186 and so fits in the 1200.
          p[0] = 0xC0;
          p[1] = 0, p[2] = 0, p[3] = 0, p[4] = 1;
          p[5] = 16;
          p[22] = 8;
          p[31] = 0;
          p[32] = 0x44, p[33] = 0x80;
          break;
        case 1:  // a short header with a connection id nobody has
          // Clears the top bit, which marks a long header, and sets the next one, which every QUIC
          // version 1 packet carries. The other six bits stay random.
          if (!p.empty()) p[0] = 0x40 | (p[0] & 0x3f);
          break;
        case 2:  // our probe magic, then junk
          if (p.size() >= 4) {
            const uint8_t magie[4] = {0x2A, 'K', 'V', 'P'};
            std::copy(magie, magie + 4, p.begin());
          }
          break;
        default: break;
      }
      schicke(p);
      if (i % 100 == 99) co_await schlafe_ms(1);
    }
    co_await schlafe_ms(200);
    // One real connection plus at most 64 others, although 400 of the 2000 packets were fake
    // handshakes, each with its own random id.
    MUSS(b->anzahl_verbindungen() <= 1 + 64);
    // The honest connection still carries data, and a new one still gets through.
    auto s = ok(co_await x->oeffne_uni());
    // All 50,000 bytes are written before y reads any, so the amount must stay within what the two
    // ends buffer.
    auto d = muster(50'000, 2);
    ok(co_await s.schreibe_alles(d));
    ok(s.beende());
    auto r = ok(co_await y->nimm_uni());
    MUSS(ok(co_await lies_alles(r)) == d);
    auto c = neuer_endpunkt();
    auto [u, w] = co_await paar(c, b);
    // paar takes the first attempt b hands out. The id shows that it was c's handshake and not one
    // left over from the flood.
    MUSS(w->gegenseite() == c->id());
    co_await (a->schliesse() && b->schliesse() && c->schliesse());
  });
}

}  // namespace
}  // namespace kivra_p2p::test
