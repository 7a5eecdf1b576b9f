// The application's handles on a connection: Verbindung, its streams, and incoming attempts.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "endpunkt_kern.hpp"

namespace kivra_p2p {

using kivra_laufzeit::Fehler;
using kivra_laufzeit::fehler;
using Phase = VerbindungsKern::Phase;

namespace {

// To the application a closing connection is as closed as an ended one. Read under m, like the
// phase itself.
bool zu(const VerbindungsKern& v) { return v.phase == Phase::Beendet || v.phase == Phase::Schliessend; }

// Falls back to a general text while no end has been recorded.
Fehler endfehler(const VerbindungsKern& v) {
  return v.ende ? v.ende->als_fehler() : Fehler("Verbindung wurde geschlossen");
}

}  // namespace

// ---- Verbindung ----

Verbindung::Verbindung(std::shared_ptr<VerbindungsKern> k) : k_(std::move(k)) {}

Verbindung::~Verbindung() {
  // Dropping the handle closes the connection with code 0. One that is already closing or ended
  // keeps its own code and reason.
  std::lock_guard l(k_->ep->m);
  if (!zu(*k_)) {
    quic_schliesse(*k_, 0, "", jetzt_ns());
    k_->ep->plane_schreiben(*k_);
  }
}

const std::string& Verbindung::alpn() const { return k_->alpn; }
const KnotenId& Verbindung::gegenseite() const { return k_->gegen; }

namespace {
Fehler kein_kredit(std::chrono::milliseconds frist) {
  return Fehler(
      fmt::format("Strom öffnen: keine Freigabe der Gegenseite für einen weiteren Strom nach {} ms", frist.count()));
}
}  // namespace

asio::awaitable<Ergebnis<Bidistrom>> Verbindung::oeffne_bidi(std::chrono::milliseconds frist) {
  // Held in the coroutine frame, `self` keeps the Verbindung and thus `v` alive across the waits.
  // The stream handles share it, so the connection is not closed by the destructor while a stream
  // handle exists.
  auto self = shared_from_this();
  auto& v = *k_;
  // Turned into a fixed point in time once, so repeated wakeups without success do not extend the
  // wait.
  const auto bis = std::chrono::steady_clock::now() + frist;
  for (;;) {
    {
      // The block ends before co_await: a mutex held across a suspension would block the I/O
      // thread and might be unlocked on another one.
      std::lock_guard l(v.ep->m);
      if (zu(v)) co_return std::unexpected(endfehler(v).mit_kontext("Strom öffnen"));
      if (auto s = quic_oeffne(v, true)) co_return Bidistrom{Sendestrom(self, s), Empfangsstrom(self, s)};
    }
    // Checked after the attempt, so a `frist` of 0 ms still opens a stream when credit is there.
    if (std::chrono::steady_clock::now() >= bis) co_return std::unexpected(kein_kredit(frist));
    // Waking is no reservation: another waiter may take the credit first, so the loop tries again.
    // zu(v) stands first so that ngtcp2 is not asked about a closed connection.
    co_await schlafe_bis(
        v.ep->m, v.warte_kredit, [&] { return zu(v) || ngtcp2_conn_get_streams_bidi_left(v.conn) > 0; }, bis);
  }
}

asio::awaitable<Ergebnis<Sendestrom>> Verbindung::oeffne_uni(std::chrono::milliseconds frist) {
  auto self = shared_from_this();
  auto& v = *k_;
  const auto bis = std::chrono::steady_clock::now() + frist;
  for (;;) {
    {
      std::lock_guard l(v.ep->m);
      if (zu(v)) co_return std::unexpected(endfehler(v).mit_kontext("Strom öffnen"));
      // The same loop as oeffne_bidi, but on the credit for unidirectional streams, which ngtcp2
      // counts separately. Only a sending half comes back.
      if (auto s = quic_oeffne(v, false)) co_return Sendestrom(self, s);
    }
    if (std::chrono::steady_clock::now() >= bis) co_return std::unexpected(kein_kredit(frist));
    co_await schlafe_bis(
        v.ep->m, v.warte_kredit, [&] { return zu(v) || ngtcp2_conn_get_streams_uni_left(v.conn) > 0; }, bis);
  }
}

asio::awaitable<Ergebnis<Bidistrom>> Verbindung::nimm_bidi() {
  auto self = shared_from_this();
  auto& v = *k_;
  for (;;) {
    // Cancellation is checked before a stream is taken; afterwards the stream would leave the
    // queue without reaching anyone.
    co_await wirf_wenn_abgebrochen();
    {
      std::lock_guard l(v.ep->m);
      // The queue comes before the closed check, so streams that arrived before the end are still
      // handed out.
      if (!v.neue_bidi.empty()) {
        auto s = v.neue_bidi.front();
        v.neue_bidi.pop_front();
        co_return Bidistrom{Sendestrom(self, s), Empfangsstrom(self, s)};
      }
      if (zu(v)) co_return std::unexpected(endfehler(v));
    }
    co_await schlafe(v.ep->m, v.warte_bidi, [&] { return zu(v) || !v.neue_bidi.empty(); });
  }
}

asio::awaitable<Ergebnis<Empfangsstrom>> Verbindung::nimm_uni() {
  auto self = shared_from_this();
  auto& v = *k_;
  for (;;) {
    co_await wirf_wenn_abgebrochen();
    {
      std::lock_guard l(v.ep->m);
      // As in nimm_bidi, waiting streams win over a closed connection. The handle only receives,
      // because the peer is the sole sender of its unidirectional streams.
      if (!v.neue_uni.empty()) {
        auto s = v.neue_uni.front();
        v.neue_uni.pop_front();
        co_return Empfangsstrom(self, s);
      }
      if (zu(v)) co_return std::unexpected(endfehler(v));
    }
    co_await schlafe(v.ep->m, v.warte_uni, [&] { return zu(v) || !v.neue_uni.empty(); });
  }
}

// Never waits. Success means queued: the datagram can still be pushed out by later ones or lost on
// the way.
Ergebnis<void> Verbindung::sende_datagramm(std::span<const uint8_t> daten) {
  auto& v = *k_;
  std::lock_guard l(v.ep->m);
  if (zu(v)) return std::unexpected(endfehler(v).mit_kontext("Datagramm senden"));
  // A limit of 0 gets its own error, because then no size would fit and a shorter datagram would
  // not help.
  size_t grenze = quic_max_datagramm(v);
  if (grenze == 0) return fehler("Datagramm senden: die Gegenseite nimmt keine Datagramme");
  if (daten.size() > grenze)
    return fehler(fmt::format("Datagramm senden: {} Bytes, höchstens {}", daten.size(), grenze));
  // With 64 queued, the next call drops the front one, counts it and still succeeds; the queue
  // stays at 64.
  if (v.dg_aus.size() >= datagramm_aus_max) {
    v.dg_aus.pop_front();  // audio must not wait: the oldest one is worth least
    ++v.dg_verworfen_aus;
  }
  v.dg_aus.emplace_back(daten.begin(), daten.end());
  v.ep->plane_schreiben(v);
  return {};
}

asio::awaitable<Ergebnis<std::vector<uint8_t>>> Verbindung::empfange_datagramm() {
  auto self = shared_from_this();
  auto& v = *k_;
  for (;;) {
    co_await wirf_wenn_abgebrochen();
    {
      std::lock_guard l(v.ep->m);
      // Datagrams already received are delivered even after the connection has closed.
      if (!v.dg_ein.empty()) {
        auto d = std::move(v.dg_ein.front());
        v.dg_ein.pop_front();
        co_return d;
      }
      if (zu(v)) co_return std::unexpected(endfehler(v));
    }
    co_await schlafe(v.ep->m, v.warte_dg, [&] { return zu(v) || !v.dg_ein.empty(); });
  }
}

size_t Verbindung::max_datagramm() const {
  std::lock_guard l(k_->ep->m);
  return quic_max_datagramm(*k_);
}

Pfadstand Verbindung::pfade() const {
  std::lock_guard l(k_->ep->m);
  // The path list counts in microseconds: 5,000,000 ns become 5,000.
  return k_->pfade.stand(jetzt_ns() / 1000);
}

void Verbindung::schliesse(uint64_t code, std::string_view grund) {
  std::lock_guard l(k_->ep->m);
  quic_schliesse(*k_, code, grund, jetzt_ns());
  k_->ep->plane_schreiben(*k_);
}

asio::awaitable<Verbindungsende> Verbindung::geschlossen() {
  auto self = shared_from_this();
  auto& v = *k_;
  for (;;) {
    {
      std::lock_guard l(v.ep->m);
      // Waits for the recorded end, not for zu(v), because the value itself is returned. Each
      // waiter gets its own copy.
      if (v.ende) co_return *v.ende;
    }
    co_await schlafe(v.ep->m, v.warte_zustand, [&] { return v.ende.has_value(); });
  }
}

std::optional<Verbindungsende> Verbindung::ende() const {
  std::lock_guard l(k_->ep->m);
  return k_->ende;
}

Verbindungsstatistik Verbindung::statistik() const {
  std::lock_guard l(k_->ep->m);
  Verbindungsstatistik st;
  for (auto& [id, s] : k_->stroeme) {
    st.empfang_gepuffert_bytes += s->ein_bytes;
    // Counts bytes until they are acknowledged, whether or not ngtcp2 has them yet: 300,000
    // written and 200,000 acknowledged give 100,000.
    st.sende_gepuffert_bytes += s->geschrieben - s->bestaetigt;
  }
  for (auto& s : k_->neue_bidi) st.empfang_gepuffert_bytes += s->ein_bytes;
  for (auto& s : k_->neue_uni) st.empfang_gepuffert_bytes += s->ein_bytes;
  st.datagramme_verworfen_aus = k_->dg_verworfen_aus;
  st.datagramme_verworfen_ein = k_->dg_verworfen_ein;
  st.geschrieben_bytes = k_->geschrieben_gesamt;
  st.bestaetigt_bytes = k_->bestaetigt_gesamt;
  // Without an ngtcp2 connection the round trip time keeps its default. ngtcp2 reports
  // nanoseconds, so 25,000,000 becomes 25,000 µs.
  if (k_->conn) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(k_->conn, &cs);
    st.rtt_us = cs.smoothed_rtt / 1000;
  }
  return st;
}

// ---- Sendestrom ----

Sendestrom::Sendestrom(Sendestrom&& o) noexcept = default;
Sendestrom& Sendestrom::operator=(Sendestrom&& o) noexcept {
  // Without this check a self-move would empty the handle and finish its own stream.
  if (this != &o) {
    // The old stream moves into `alt`, whose destructor finishes it at the end of this block, just
    // as if the handle had been dropped.
    Sendestrom alt(std::move(*this));
    v_ = std::move(o.v_);
    s_ = std::move(o.s_);
  }
  return *this;
}

Sendestrom::~Sendestrom() {
  // A moved-from handle owns no stream and must not finish the one it gave away.
  if (!s_) return;
  auto& v = *v_->kern();
  std::lock_guard l(v.ep->m);
  // Dropping finishes: what was written still arrives.
  if (!s_->fin && !s_->zurueckgesetzt && !zu(v)) {
    // With fin set, hat_unuebergebenes() is true even when no bytes are left, so the end of the
    // stream still counts as something to send.
    s_->fin = true;
    v.ep->plane_schreiben(v);
  }
}

asio::awaitable<Ergebnis<void>> Sendestrom::schreibe_alles(std::span<const uint8_t> daten) {
  // The handle may be moved or destroyed during a wait; these copies keep the state alive. `daten`
  // is not copied up front, so the caller must keep it valid until the coroutine is done.
  // Completion means buffered, not acknowledged, and after an error part of the data may already
  // have been written.
  auto v_halt = v_;
  auto s_halt = s_;
  auto& v = *v_halt->kern();
  auto& s = *s_halt;
  size_t fertig = 0;
  auto pruefe = [&]() -> std::optional<Fehler> {
    // The peer's stop comes first, so the caller learns its code instead of a general message.
    if (s.gestoppt) return Fehler(fmt::format("Strom von der Gegenseite gestoppt (Code {})", *s.gestoppt));
    if (s.zurueckgesetzt) return Fehler("Strom wurde abgebrochen");
    if (s.fin) return Fehler("Strom ist schon beendet");
    if (zu(v)) return endfehler(v);
    // A write side shut by a stop whose code is missing is not an error yet. It becomes one when
    // the stream closes without the code having come.
    if (s.senden_zu && !(s.stopp_ohne_code && !s.geschlossen)) return Fehler("Strom ist geschlossen");
    return std::nullopt;
  };
  // The peer stopped the stream, its code is still on the way: nothing more is buffered meanwhile.
  auto code_unterwegs = [&] { return s.stopp_ohne_code && !s.gestoppt && !s.geschlossen; };
  for (;;) {
    {
      std::lock_guard l(v.ep->m);
      if (auto f = pruefe()) co_return std::unexpected(std::move(*f).mit_kontext("Schreiben"));
      const uint64_t grenze = quic_sendegrenze(v, s);
      // While the code is on the way the buffer is treated as full, so the copy loop is skipped.
      // The limit can also shrink below what is held; `belegt < grenze` then keeps the subtraction
      // inside the loop from wrapping around.
      uint64_t belegt = code_unterwegs() ? grenze : s.geschrieben - s.bestaetigt;
      while (fertig < daten.size() && belegt < grenze) {
        // Pieces are filled to the end before a new one starts. With enough room, 100,000 bytes on
        // an empty stream take one full piece of 65,536 and 34,464 bytes of a second, whose offset
        // is 65,536.
        if (s.aus.empty() || s.aus.back().laenge == s.aus.back().kapazitaet) {
          Stueck st;
          st.kapazitaet = stueck_bytes;
          st.daten = v.vorrat.nimm_aus();
          st.offset = s.geschrieben;
          s.aus.push_back(std::move(st));
        }
        auto& st = s.aus.back();
        size_t n = std::min<size_t>({daten.size() - fertig, st.kapazitaet - st.laenge, size_t(grenze - belegt)});
        // Only appends behind `laenge`: the bytes before it may already be in ngtcp2's hands and
        // must not change or move.
        std::memcpy(st.daten.get() + st.laenge, daten.data() + fertig, n);
        st.laenge += n;
        s.geschrieben += n;
        v.geschrieben_gesamt += n;
        belegt += n;
        fertig += n;
      }
      // Needed after a partial copy too: without sending there are no acknowledgements, and the
      // wait below would never find room.
      v.ep->plane_schreiben(v);
      if (fertig == daten.size()) co_return Ergebnis<void>{};
    }
    co_await schlafe(v.ep->m, s.warte_senden, [&] {
      // Mirrors the checks at the top of the loop: wake for an error, or when acknowledgements or
      // a larger limit made room.
      return pruefe().has_value() || (!code_unterwegs() && s.geschrieben - s.bestaetigt < quic_sendegrenze(v, s));
    });
  }
}

Ergebnis<void> Sendestrom::beende() {
  auto& v = *v_->kern();
  std::lock_guard l(v.ep->m);
  if (s_->zurueckgesetzt) return fehler("Strom wurde abgebrochen");
  if (s_->fin) return fehler("Strom ist schon beendet");
  if (zu(v)) return std::unexpected(endfehler(v));
  // Only marks the end and does not wait; buffered data still goes out, and warte_bestaetigt tells
  // when it has arrived. Later writes fail.
  s_->fin = true;
  v.ep->plane_schreiben(v);
  return {};
}

Ergebnis<void> Sendestrom::setze_zurueck(uint64_t code) {
  auto& v = *v_->kern();
  std::lock_guard l(v.ep->m);
  // fin is not tested: a finished stream can still be aborted while its data is under way.
  if (s_->zurueckgesetzt) return fehler("Strom wurde schon abgebrochen");
  if (zu(v)) return std::unexpected(endfehler(v));
  quic_setze_zurueck(v, *s_, code);
  return {};
}

void Sendestrom::setze_prioritaet(int32_t p) {
  auto& v = *v_->kern();
  std::lock_guard l(v.ep->m);
  // Schedules no write, so the new value counts from the next time streams are chosen.
  s_->prioritaet = p;
}

asio::awaitable<Ergebnis<void>> Sendestrom::warte_bestaetigt() {
  auto v_halt = v_;
  auto s_halt = s_;
  auto& v = *v_halt->kern();
  auto& s = *s_halt;
  // Without fin, acknowledged bytes are enough, and a stream with nothing written is done at once.
  // After fin the end itself must be acknowledged too, which byte counts cannot show; a closed
  // write side or a closed stream does.
  auto fertig = [&] { return s.bestaetigt >= s.geschrieben && (!s.fin || s.senden_zu || s.geschlossen); };
  auto kaputt = [&] { return s.gestoppt || s.zurueckgesetzt || zu(v); };
  for (;;) {
    {
      std::lock_guard l(v.ep->m);
      // Success is tested first: if everything was acknowledged before the connection closed, the
      // caller still hears so.
      if (fertig()) co_return Ergebnis<void>{};
      if (s.gestoppt) co_return fehler(fmt::format("Strom von der Gegenseite gestoppt (Code {})", *s.gestoppt));
      if (s.zurueckgesetzt) co_return fehler("Strom wurde abgebrochen");
      if (zu(v)) co_return std::unexpected(endfehler(v));
    }
    co_await schlafe(v.ep->m, s.warte_senden, [&] { return fertig() || kaputt(); });
  }
}

int64_t Sendestrom::id() const { return s_ ? s_->id : -1; }

std::optional<uint64_t> Sendestrom::gestoppt_code() const {
  std::lock_guard l(v_->kern()->ep->m);
  return s_->gestoppt;
}

// ---- Empfangsstrom ----

Empfangsstrom::Empfangsstrom(Empfangsstrom&& o) noexcept = default;
Empfangsstrom& Empfangsstrom::operator=(Empfangsstrom&& o) noexcept {
  if (this != &o) {
    // The old stream goes to `alt`, whose destructor stops it if it was not read to its end.
    Empfangsstrom alt(std::move(*this));
    v_ = std::move(o.v_);
    s_ = std::move(o.s_);
  }
  return *this;
}

Empfangsstrom::~Empfangsstrom() {
  if (!s_) return;
  auto& v = *v_->kern();
  std::lock_guard l(v.ep->m);
  // The peer is asked to stop only while it may still have something to send; after a reset or a
  // fully read stream that would be pointless.
  if (!s_->lokal_gestoppt && !s_->ende_gelesen && !s_->reset && !zu(v)) quic_stoppe(v, *s_, 0);
}

asio::awaitable<Ergebnis<size_t>> Empfangsstrom::lies(std::span<uint8_t> puffer) {
  auto v_halt = v_;
  auto s_halt = s_;
  auto& v = *v_halt->kern();
  auto& s = *s_halt;
  // An empty buffer yields 0 without touching the stream. Only with a non-empty buffer does 0 mean
  // the end.
  if (puffer.empty()) co_return size_t(0);
  for (;;) {
    co_await wirf_wenn_abgebrochen();
    {
      std::lock_guard l(v.ep->m);
      // Buffered bytes come before the end, a reset, a local stop or a closed connection, so
      // whatever is still held can be read out.
      if (s.ein_bytes > 0) {
        size_t n = 0;
        while (n < puffer.size() && !s.ein.empty()) {
          auto& f = s.ein.front();
          // Pieces of 1,000 and 500 bytes with a buffer of 1,200: the first is used up and
          // removed, the second gives 200. ein_pos is then 200 and ein_bytes falls from 1,500 to
          // 300.
          size_t k = std::min(puffer.size() - n, f.size() - s.ein_pos);
          std::memcpy(puffer.data() + n, f.data() + s.ein_pos, k);
          n += k;
          s.ein_pos += k;
          if (s.ein_pos == f.size()) {
            // `f` refers to the front element, so its memory goes back to the store before
            // pop_front destroys it. ein_pos belongs to the front piece and starts again at 0.
            v.vorrat.gib_ein(std::move(f));
            s.ein.pop_front();
            s.ein_pos = 0;
          }
        }
        s.ein_bytes -= n;
        // Credit returns only for bytes the application took, so a slow reader slows the peer
        // instead of letting the buffer grow.
        quic_gelesen(v, s, n);
        co_return n;
      }
      if (s.ein_fin) {
        // Tells the destructor and stoppe that nothing is left to stop.
        s.ende_gelesen = true;
        co_return size_t(0);
      }
      if (s.reset) co_return fehler(fmt::format("Strom von der Gegenseite abgebrochen (Code {})", *s.reset));
      if (s.lokal_gestoppt) co_return fehler("Strom wurde gestoppt");
      if (zu(v)) co_return std::unexpected(endfehler(v));
    }
    co_await schlafe(v.ep->m, s.warte_lesen,
                     [&] { return s.ein_bytes > 0 || s.ein_fin || s.reset || s.lokal_gestoppt || zu(v); });
  }
}

Ergebnis<void> Empfangsstrom::stoppe(uint64_t code) {
  auto& v = *v_->kern();
  std::lock_guard l(v.ep->m);
  if (s_->lokal_gestoppt) return fehler("Strom ist schon gestoppt");
  // Also covers a stream whose bytes are all read although lies has not reported the end yet. With
  // the end received but bytes still buffered, stopping is allowed.
  if (s_->ende_gelesen || (s_->ein_fin && s_->ein_bytes == 0)) return fehler("Strom ist schon ganz gelesen");
  if (zu(v)) return std::unexpected(endfehler(v));
  quic_stoppe(v, *s_, code);
  return {};
}

int64_t Empfangsstrom::id() const { return s_ ? s_->id : -1; }

std::optional<uint64_t> Empfangsstrom::reset_code() const {
  std::lock_guard l(v_->kern()->ep->m);
  return s_->reset;
}

// ---- Ankommend ----

Ankommend::Ankommend(Ankommend&&) noexcept = default;
Ankommend& Ankommend::operator=(Ankommend&& o) noexcept {
  if (this != &o) {
    // The attempt held so far is dropped through `alt` and thereby closed unless it was accepted.
    Ankommend alt(std::move(*this));
    k_ = std::move(o.k_);
  }
  return *this;
}

Ankommend::~Ankommend() {
  if (!k_) return;
  std::lock_guard l(k_->ep->m);
  // After annehmen the Verbindung decides about closing; without this test, dropping the attempt
  // would end the accepted connection.
  if (!k_->angenommen && !zu(*k_)) {
    quic_schliesse(*k_, 0, "", jetzt_ns());
    k_->ep->plane_schreiben(*k_);
  }
}

std::optional<asio::ip::udp::endpoint> Ankommend::absender() const {
  std::lock_guard l(k_->ep->m);
  return k_->erste_quelle;
}

asio::awaitable<Ergebnis<std::shared_ptr<Verbindung>>> Ankommend::annehmen() {
  // Keeps the state alive if the handle goes away during the wait.
  auto k = k_;
  auto& v = *k;
  for (;;) {
    {
      std::lock_guard l(v.ep->m);
      if (v.angenommen) co_return fehler("Verbindung wurde schon angenommen");
      // Both are required: a connection that was confirmed but is already closing must end in the
      // error below.
      if (v.bestaetigt && v.phase == Phase::Offen) {
        // Set under m, so of several calls only one gets the connection.
        v.angenommen = true;
        break;
      }
      if (zu(v)) {
        // The handshake's own error says more than the general end and is preferred.
        Fehler f = v.handshake_fehler ? *v.handshake_fehler : endfehler(v);
        co_return std::unexpected(std::move(f).mit_kontext("Handshake gescheitert"));
      }
    }
    co_await schlafe(v.ep->m, v.warte_zustand, [&] { return v.bestaetigt || zu(v); });
  }
  co_return std::make_shared<Verbindung>(k);
}

}  // namespace kivra_p2p
