#pragma once
// The stage: the meeting's picture board between the receive side and the window. It holds the
// newest decoded picture of the shared screen and of every participant's camera (tiles), the
// position of the tile column, whether tiles are shown, and the running session's key callback.
//
// Written by decoder feeding on worker threads, read by the window's 16 ms timer. Lock order:
// a stream's decoder lock before its picture lock; the tile map lock before the tiles' picture
// locks; the tile offset lock never together with the tile map lock. The window checks a
// stream's picture counter with one atomic load and no lock. Pictures are shared, never copied.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <kivra_core/einheit.hpp>
#include <kivra_laufzeit/fehler.hpp>
#include <kivra_win/dekoder.hpp>

namespace kivra_win {

// A tile's place in the picture area, origin top left, y downwards.
struct Rechteck {
  double x = 0;
  double y = 0;
  double breite = 0;
  double hoehe = 0;
  bool operator==(const Rechteck&) const = default;
};

// One decoded picture stream. Use it through the functions below.
struct Bildspur {
  std::mutex dekoder_sperre;  // held for a whole decode call
  Dekoder dekoder;
  std::mutex bild_sperre;  // held only to swap in or clone the newest picture
  std::shared_ptr<const BgraBild> bild;
  // Counted up after each stored picture, once `bild` holds it.
  std::atomic<uint64_t> bildzaehler{0};
  // How many of those came from keyframes: what a peer's requests cost shows here.
  std::atomic<uint64_t> schluesselbilder{0};
  // Time of the newest unit handed to this stream (µs of the sender's encoder).
  std::atomic<uint64_t> letzte_zeit{0};
};

using Tastenruf = std::function<void(char)>;

struct Buehne {
  std::mutex kacheln_sperre;
  std::map<uint16_t, std::shared_ptr<Bildspur>> kacheln;  // camera tiles by participant id
  struct Entfernt {
    uint64_t letzte_zeit;
    uint64_t entfernt_us;
  };
  std::map<uint16_t, Entfernt> entfernt;  // removed tiles, under kacheln_sperre

  Bildspur bildschirm;
  // Bytes of the screen's units that arrived, counted before the receive side skips any: what
  // the host sent this guest.
  std::atomic<uint64_t> bildschirm_bytes{0};

  std::mutex versatz_sperre;
  double versatz_rechts = 16.0;
  double versatz_unten = 16.0;

  std::mutex tastenruf_sperre;
  std::shared_ptr<const Tastenruf> tastenruf;

  std::atomic<bool> kacheln_aus{false};

  // Told after each new picture of the shared screen, on the decoding thread, so the window
  // need not poll for it. Must return at once.
  std::mutex weckruf_sperre;
  std::shared_ptr<const std::function<void()>> weckruf;
};

std::shared_ptr<Buehne> neue_buehne();

// The newest picture if the counter differs from `zuletzt` (then updated), else nothing; an
// unchanged stream costs one atomic load and takes no lock.
std::shared_ptr<const BgraBild> neues_bild(Bildspur& spur, uint64_t& zuletzt);
// breite / hoehe of the newest picture; 16/9 without a picture or with height 0.
double seitenverhaeltnis(Bildspur& spur);

std::shared_ptr<Bildspur> finde_kachel(Buehne& buehne, uint16_t id);
std::vector<uint16_t> kachel_ids(Buehne& buehne);
std::vector<double> kachel_seitenverhaeltnisse(Buehne& buehne);
// One rectangle per tile in ascending id order for a picture area of breite × hoehe.
std::vector<Rechteck> kachelrechtecke(Buehne& buehne, double breite, double hoehe);
bool kacheln_sichtbar(const Buehne& buehne);
// Moves the tile column by a pointer drag (dx, dy) in area coordinates, y downwards.
void schiebe_kachelspalte(Buehne& buehne, double dx, double dy, double breite, double hoehe);

// 'b' toggles the tiles; any other character goes to the key callback, called outside its lock.
void nimm_taste(Buehne& buehne, char zeichen);
void setze_tastenruf(Buehne& buehne, Tastenruf ruf);
void loese_tastenruf(Buehne& buehne);
void setze_weckruf(Buehne& buehne, std::function<void()> ruf);
void loese_weckruf(Buehne& buehne);

// Removes a participant's tile. Units of that participant still on their way do not bring it
// back: only a keyframe of a newly started encoder (its time below the removed tile's newest,
// as encoder times restart at 0) or any keyframe after a second does.
void entferne_kachel(Buehne& buehne, uint16_t id);

// Decodes a unit into a stream: false = skipped (no keyframe yet), true = passed the decoder,
// error = the decoder failed (the stream then waits for a keyframe). See Dekoder::dekodiere.
kivra_laufzeit::Ergebnis<bool> dekodiere_einheit(Bildspur& spur, const kivra_core::Einheit& einheit);
kivra_laufzeit::Ergebnis<bool> dekodiere_kachel(Buehne& buehne, uint16_t id, const kivra_core::Einheit& einheit);
kivra_laufzeit::Ergebnis<bool> dekodiere_bildschirm(Buehne& buehne, const kivra_core::Einheit& einheit);

}  // namespace kivra_win
