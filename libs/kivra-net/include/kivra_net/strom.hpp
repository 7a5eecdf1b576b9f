#pragma once
// Framed streams and audio datagrams on a meeting connection.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <kivra_core/medienrahmen.hpp>
#include <kivra_core/nachricht.hpp>
#include <kivra_core/tonpaket.hpp>
#include <kivra_net/geraet.hpp>

namespace kivra_net {

inline constexpr size_t lese_stueck = 65536;

// A framed reader over the receive half of one stream. Undecoded bytes stay in `vorrat` between
// calls; a call abandoned at its read wait loses nothing (the bytes are still in the stream or
// already here), and a frame leaves `vorrat` only in the step that returns it.
class Leser {
 public:
  explicit Leser(kivra_p2p::Empfangsstrom strom) : lesestrom_(std::move(strom)) {}
  Leser(Leser&&) = default;
  Leser& operator=(Leser&&) = default;

  kivra_p2p::Empfangsstrom& lesestrom() { return lesestrom_; }
  size_t vorrat_bytes() const { return vorrat_.size() - anfang_; }

  template <class T, class Decoder>
  Aufgabe<Ergebnis<std::optional<T>>> lies(Decoder dekodiere);

 private:
  kivra_p2p::Empfangsstrom lesestrom_;
  // Consumed bytes are skipped by an offset and dropped only when a read needs the room, so many
  // tiny frames do not cost quadratic copying.
  std::vector<uint8_t> vorrat_;
  size_t anfang_ = 0;
  std::vector<uint8_t> stueck_;
};

// The next control message; none at a clean end; "Stream endet mitten in einer Nachricht" when
// the stream ends inside a frame; a FrameFehler as soon as its bytes show it.
Aufgabe<Ergebnis<std::optional<kivra_core::Nachricht>>> lies_nachricht(Leser& leser);
Aufgabe<Ergebnis<std::optional<kivra_core::Medienrahmen>>> lies_medienrahmen(Leser& leser);

// Whichever comes first, starting at a random one: the next message or the connection's end.
using NachrichtOderEnde = std::variant<Ergebnis<std::optional<kivra_core::Nachricht>>, kivra_p2p::Verbindungsende>;
Aufgabe<NachrichtOderEnde> waehle_nachricht(Leser& leser, const Verbindung& verbindung);

// One write of the whole frame, so frames of one writer never interleave.
Aufgabe<Ergebnis<void>> schreibe_nachricht(kivra_p2p::Sendestrom& strom, const kivra_core::Nachricht& n);
Aufgabe<Ergebnis<void>> schreibe_medienrahmen(kivra_p2p::Sendestrom& strom, const kivra_core::Medienrahmen& r);

// Queues one datagram without waiting (the oldest queued one is dropped when full).
Ergebnis<void> sende_datagramm(kivra_p2p::Verbindung& verbindung, std::vector<uint8_t> daten);
Ergebnis<void> sende_tonpaket(kivra_p2p::Verbindung& verbindung, const kivra_core::Tonpaket& paket);
// The next datagram that decodes as a Tonpaket; others are dropped with a debug event.
Aufgabe<Ergebnis<kivra_core::Tonpaket>> naechstes_tonpaket(kivra_p2p::Verbindung& verbindung);

// A FrameFehler as an error value (its display text).
kivra_laufzeit::Fehler als_fehler(const kivra_core::FrameFehler& f);

}  // namespace kivra_net
