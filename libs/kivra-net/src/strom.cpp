/*
 * Turns stream bytes into typed messages and media frames and back, and does the same for audio
 * packets in datagrams. Reading goes through Leser::lies, which decodes from its buffer first and
 * waits for the stream only when no complete frame is there. waehle_nachricht runs such a read
 * against the connection's end and sees to it that neither task outlives the call. The writers
 * encode first, so a value that cannot be encoded puts no bytes on the wire.
 */
#include <kivra_net/strom.hpp>

#include <cstring>
#include <system_error>

#include <asio/this_coro.hpp>

#include <kivra_laufzeit/abbruch.hpp>
#include <kivra_laufzeit/auswahl.hpp>
#include <kivra_laufzeit/protokoll.hpp>

namespace kivra_net {

namespace protokoll = kivra_laufzeit::protokoll;
using kivra_core::Dekodiert;
using kivra_core::Fertig;
using kivra_core::FrameFehler;

kivra_laufzeit::Fehler als_fehler(const FrameFehler& f) { return kivra_laufzeit::Fehler(kivra_core::anzeige_text(f)); }

// The body stands in this source file, so lies can be instantiated only here. dekodiere sees the
// unread bytes and answers with a finished frame or a FrameFehler; any other answer means that
// more bytes are needed.
template <class T, class Decoder>
Aufgabe<Ergebnis<std::optional<T>>> Leser::lies(Decoder dekodiere) {
  for (;;) {
    std::span<const uint8_t> offen(vorrat_.data() + anfang_, vorrat_.size() - anfang_);
    Dekodiert<T> d = dekodiere(offen);
    if (auto* fertig = std::get_if<Fertig<T>>(&d)) {
      anfang_ += fertig->verbraucht;
      // A fully consumed buffer is reset at once, so a read that ended on a frame boundary leaves
      // nothing to move later.
      if (anfang_ == vorrat_.size()) {
        vorrat_.clear();
        anfang_ = 0;
      }
      co_return std::optional<T>(std::move(fertig->wert));
    }
    if (auto* f = std::get_if<FrameFehler>(&d)) co_return std::unexpected(als_fehler(*f));

    // A member and not a local, so the 64 KiB are allocated once, on the first call that needs the
    // stream.
    if (stueck_.size() != lese_stueck) stueck_.assign(lese_stueck, 0);
    auto n = co_await lesestrom_.lies(stueck_);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      if (vorrat_bytes() == 0) co_return std::optional<T>{};
      co_return kivra_laufzeit::fehler("Stream endet mitten in einer Nachricht");
    }
    // Drop what was consumed before appending, once it is worth a move.
    if (anfang_ > 0 && anfang_ >= vorrat_.size() / 2) {
      // With 100 bytes buffered the front goes once 50 are consumed, so at most 50 are moved to
      // drop 50.
      vorrat_.erase(vorrat_.begin(), vorrat_.begin() + static_cast<std::ptrdiff_t>(anfang_));
      anfang_ = 0;
    }
    vorrat_.insert(vorrat_.end(), stueck_.begin(), stueck_.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Not a coroutine itself: the returned task refers to leser, which must outlive it.
Aufgabe<Ergebnis<std::optional<kivra_core::Nachricht>>> lies_nachricht(Leser& leser) {
  return leser.lies<kivra_core::Nachricht>(
      [](std::span<const uint8_t> b) { return kivra_core::dekodiere_nachricht(b); });
}

Aufgabe<Ergebnis<std::optional<kivra_core::Medienrahmen>>> lies_medienrahmen(Leser& leser) {
  return leser.lies<kivra_core::Medienrahmen>(
      [](std::span<const uint8_t> b) { return kivra_core::dekodiere_medienrahmen(b); });
}

Aufgabe<NachrichtOderEnde> waehle_nachricht(Leser& leser, const Verbindung& verbindung) {
  auto ex = co_await asio::this_coro::executor;
  using Lesen = Ergebnis<std::optional<kivra_core::Nachricht>>;
  kivra_laufzeit::Vorhaben<Lesen> lesen(ex, lies_nachricht(leser));
  kivra_laufzeit::Vorhaben<kivra_p2p::Verbindungsende> ende(ex, verbindung->geschlossen());
  auto r = co_await kivra_laufzeit::waehle(lesen, ende);
  if (r.index() == 0) {
    ende.abbrechen();
    co_await ende.ende();
    co_return NachrichtOderEnde(std::in_place_index<0>, std::move(std::get<0>(r)));
  }
  // The read borrows the reader: it must be over before we return. Cancelled at its wait it takes
  // no bytes; if it finished meanwhile, its message is not lost but returned.
  lesen.abbrechen();
  co_await lesen.ende();
  try {
    if (auto m = lesen.nimm()) co_return NachrichtOderEnde(std::in_place_index<0>, std::move(*m));
  } catch (...) {
    // Cancellation is the expected outcome here and falls through to the connection's end; another
    // exception is passed on.
    if (!kivra_laufzeit::ist_abbruch(std::current_exception())) throw;
  }
  co_return NachrichtOderEnde(std::in_place_index<1>, std::move(std::get<1>(r)));
}

namespace {
// Takes bytes by value so that the encoded frame lives in the coroutine until the write is done;
// strom is only borrowed.
Aufgabe<Ergebnis<void>> schreibe_kodiert(kivra_p2p::Sendestrom& strom, kivra_core::Bytes bytes) {
  if (!bytes) co_return std::unexpected(als_fehler(bytes.error()));
  co_return co_await strom.schreibe_alles(*bytes);
}
}  // namespace

Aufgabe<Ergebnis<void>> schreibe_nachricht(kivra_p2p::Sendestrom& strom, const kivra_core::Nachricht& n) {
  return schreibe_kodiert(strom, kivra_core::kodiere_nachricht(n));
}

Aufgabe<Ergebnis<void>> schreibe_medienrahmen(kivra_p2p::Sendestrom& strom, const kivra_core::Medienrahmen& r) {
  return schreibe_kodiert(strom, kivra_core::kodiere_medienrahmen(r));
}

Ergebnis<void> sende_datagramm(kivra_p2p::Verbindung& verbindung, std::vector<uint8_t> daten) {
  return verbindung.sende_datagramm(daten);
}

Ergebnis<void> sende_tonpaket(kivra_p2p::Verbindung& verbindung, const kivra_core::Tonpaket& paket) {
  auto bytes = kivra_core::kodiere_tonpaket(paket);
  if (!bytes) return std::unexpected(als_fehler(bytes.error()));
  return sende_datagramm(verbindung, std::move(*bytes));
}

// Ends only with a packet or the connection's error: a datagram that does not decode costs one
// more round.
Aufgabe<Ergebnis<kivra_core::Tonpaket>> naechstes_tonpaket(kivra_p2p::Verbindung& verbindung) {
  for (;;) {
    auto d = co_await verbindung.empfange_datagramm();
    if (!d) co_return std::unexpected(std::move(d.error()));
    auto p = kivra_core::dekodiere_tonpaket(*d);
    if (p) co_return std::move(*p);
    protokoll::debug("kivra_net", fmt::format("Datagramm verworfen: {}", p.error()));
  }
}

}  // namespace kivra_net
