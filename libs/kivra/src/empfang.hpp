#pragma once
// The receive side of one meeting connection: accepts the peer's unidirectional media streams,
// checks who may send what, puts the units of every source and track back in order, decodes them
// into the stage, asks for keyframes when a decoder cannot go on, and stops streams that were
// given up. On the host it also re-broadcasts the guest's camera units to the other guests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <kivra/statistik.hpp>
#include <kivra_core/einheit.hpp>
#include <kivra_core/medienrahmen.hpp>
#include <kivra_core/nachricht.hpp>
#include <kivra_laufzeit/eimer.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_net/geraet.hpp>
#include <kivra_win/buehne.hpp>

namespace kivra {

using Einheitszeiger = std::shared_ptr<const kivra_core::Einheit>;

// What arrived, for the statistics and the report: payload bytes and units given up.
struct Empfangsstatistik {
  std::mutex sperre;
  uint64_t bytes = 0;
  uint32_t verworfen = 0;
};

// The guest's screen pictures of one report period and their display delays (ms).
struct Bildstatistik {
  std::mutex sperre;
  std::vector<uint32_t> verzoegerungen;
  uint32_t bilder = 0;
};

// The guest's best clock alignment with the host, once a Pong came.
struct Abgleich {
  std::mutex sperre;
  std::optional<Zeitabgleich> wert;
};

namespace empfang {
struct Eingang {
  uint16_t quelle = 0;
  kivra_core::Spur spur = kivra_core::Spur::Bildschirm;
  uint64_t folge = 0;
  kivra_core::Einheit einheit;
};
struct Stromende {
  uint16_t quelle = 0;
  kivra_core::Spur spur = kivra_core::Spur::Bildschirm;
  uint64_t folge = 0;
};
// Forget a source and track (camera off, participant gone).
struct SpurWeg {
  uint16_t quelle = 0;
  kivra_core::Spur spur = kivra_core::Spur::Bildschirm;
};
}  // namespace empfang

using Empfangsmeldung = std::variant<empfang::Eingang, empfang::Stromende, empfang::SpurWeg>;

// The sessions keep this to send SpurWeg; it never blocks and fails only once the distributor
// has ended.
class Empfangsgriff {
 public:
  Empfangsgriff() = default;
  explicit Empfangsgriff(std::function<bool(Empfangsmeldung)> melde) : melde_(std::move(melde)) {}
  bool spur_weg(uint16_t quelle, kivra_core::Spur spur) const {
    return melde_ && melde_(empfang::SpurWeg{quelle, spur});
  }

 private:
  std::function<bool(Empfangsmeldung)> melde_;
};

// How late the units of one source and track arrive, measured against the sender's own clock:
// arrival minus time stamp is the path's delay plus the clocks' offset, so its lowest value is
// the baseline and anything far above it a backlog. No clock alignment is needed, and it holds
// for every sender's encoder alike. Owned by the distributor; no lock.
class Spurtakt {
 public:
  // A unit this much later than the baseline means a backlog (a receiver that stood still, a path
  // or a decoder that could not keep up): playing it back would only show the past, so the
  // receiver skips to a keyframe of the present. Well above what jitter, a keyframe's burst or a
  // retransmission adds.
  static constexpr int64_t rueckstand_grenze_us = 1'500'000;
  // A keyframe this much older than the sender's present (as the baseline tells it) still ends
  // the skipping: the one asked for is taken from a picture captured just before the request came,
  // and encoding it takes a moment. An older one would only start another playback of the past.
  static constexpr int64_t aufhol_spielraum_us = 500'000;
  // Should no such keyframe come, the next keyframe after this long ends the skipping all the same.
  static constexpr auto aufhol_frist = std::chrono::seconds(5);
  // One encoder's keyframes never go back in time, and a stream numbered above all seen starts
  // after everything before it; only a time stamp's jitter moves it. A keyframe on such a stream
  // this far below the track's latest time is a new encoder (a camera switched off and on faster
  // than the host passes switch changes on, so no SpurWeg came between): its clock starts at 0.
  // Taken for a backlog, it would be skipped until the skipping's time-out.
  static constexpr int64_t neubeginn_ruecksprung_us = 200'000;

  enum class Urteil {
    Weiter,      // on to Wahl
    Neubeginn,   // a new encoder's first keyframe: the track starts over here, then on to Wahl
    Rueckstand,  // far behind the baseline: the track skips to a keyframe of the present
    Verwerfen,   // while skipping, or of an encoder that was replaced: dropped, its stream stopped
  };
  Urteil pruefe(uint64_t folge, bool keyframe, uint64_t zeit_us,
                std::chrono::steady_clock::time_point jetzt = std::chrono::steady_clock::now());
  // How far behind the baseline the last unit judged arrived (µs).
  int64_t rueckstand_us() const { return rueckstand_us_; }

 private:
  std::optional<int64_t> bester_us_;
  // While skipping: the oldest time stamp (sender's clock) a keyframe may have to end it.
  std::optional<int64_t> ab_zeit_us_;
  std::chrono::steady_clock::time_point seit_;
  std::optional<uint64_t> hoechste_folge_;
  std::optional<int64_t> hoechste_zeit_us_;  // of the units taken
  uint64_t ab_folge_ = 0;                    // streams below it belong to a replaced encoder
  int64_t rueckstand_us_ = 0;
};

// What the host passes on of one guest's camera: its units feed every other guest's connection,
// so a guest sending far more than a camera does (oversized units, nothing but keyframes) would
// cost everybody. Bytes are bounded by a bucket of a few times the camera encoder's rate; once a
// unit is dropped, the rest up to the next keyframe is dropped too (they could not be decoded),
// and the receive side stops the camera's streams there, so such a sender is not read on.
// Keyframes start a new stream towards every guest: at most one each `schluessel_abstand`; a
// later one goes on in the current stream, where a decoder takes it as it comes. How many of the
// guest's own streams are read at all bounds `Strombremse`.
class Kamerabremse {
 public:
  static constexpr uint64_t bytes_je_s = 300'000;  // four times the camera encoder's 600 kbit/s
  static constexpr uint64_t vorrat = 300'000;
  static constexpr auto schluessel_abstand = std::chrono::milliseconds(500);
  enum class Urteil { Weiter, OhneSchluessel, Weg };
  Urteil pruefe(bool keyframe, size_t bytes,
                std::chrono::steady_clock::time_point jetzt = std::chrono::steady_clock::now());
  // The receive side found a new encoder (Spurtakt): its first keyframe must reach the others as
  // one, since their receivers restart the track's clock only on a keyframe of a new stream. A
  // peer faking restarts gets one such extra stream per `schluessel_abstand` at most.
  void neubeginn(std::chrono::steady_clock::time_point jetzt = std::chrono::steady_clock::now());

 private:
  double guthaben_ = vorrat;
  std::optional<std::chrono::steady_clock::time_point> gefuellt_;
  std::optional<std::chrono::steady_clock::time_point> letzter_schluessel_;
  std::optional<std::chrono::steady_clock::time_point> letzter_neubeginn_;
  bool neubeginn_offen_ = false;
  bool luecke_ = false;
};

// How many new streams of one guest's camera the host reads: every keyframe opens one, and each
// stream read is a unit decoded on the host and passed on, so a camera of nothing but small
// keyframes (far inside the byte bound) would cost the host a decoder's work per picture. A stream
// beyond the bound is stopped where it comes in, with nothing but its header read; the guest's send
// loop asks its encoder for a keyframe when it finds its stream stopped, and the track goes on with
// the first one within the bound. The real camera makes a keyframe every 2 s (0.5 a second); the
// host's decoder asks for at most one a second, and a camera restarted with a new encoder adds
// one: 1.5 a second at most, and 3 in one moment. Two a second is also what `Kamerabremse` passes
// on as streams; the store of four takes a start, a restart, a request and a periodic keyframe
// at once. Owned under a lock by the readers of one connection.
class Strombremse {
 public:
  static constexpr double stroeme_je_s = 2.0;
  static constexpr double vorrat = 4.0;
  // Whether a new stream coming in now is read. The bucket starts full with the first stream.
  bool nimmt(std::chrono::steady_clock::time_point jetzt = std::chrono::steady_clock::now()) {
    if (!eimer_) eimer_ = Eimer::voll(regel, jetzt.time_since_epoch());
    return eimer_->nimm(regel, jetzt.time_since_epoch());
  }

 private:
  using Eimer = kivra_laufzeit::Markeneimer<std::chrono::steady_clock::duration>;
  static constexpr kivra_laufzeit::Markenregel regel{stroeme_je_s, vorrat};
  std::optional<Eimer> eimer_;
};

struct Gastgeberempfang {
  kivra_net::Verbindung verbindung;
  uint16_t gast_id = 0;
  kivra_laufzeit::Rundruf<Einheitszeiger> weiterleitung;  // the guest's camera source
  std::shared_ptr<kivra_win::Buehne> buehne;
  kivra_laufzeit::BegrenztSender<kivra_core::Nachricht> steuerung;  // an_gast
  std::shared_ptr<Empfangsstatistik> statistik;
  // Whether the meeting's table has this participant's camera on. Units that were still on their
  // way when it went off (or the participant left) are neither shown nor passed on, so the tile
  // cannot come back. Empty: every unit counts.
  std::function<bool(uint16_t)> kamera_an;
};

struct Gastempfang {
  kivra_net::Verbindung verbindung;
  uint16_t eigene_id = 0;
  std::shared_ptr<kivra_win::Buehne> buehne;
  std::shared_ptr<Bildstatistik> bilder;
  std::shared_ptr<Abgleich> abgleich;
  std::chrono::steady_clock::time_point startzeit;
  kivra_laufzeit::BegrenztSender<kivra_core::Nachricht> steuerung;  // steuerschlange
  std::shared_ptr<Empfangsstatistik> statistik;
  std::function<bool(uint16_t)> kamera_an;  // as for the host
  // How many sources the meeting has now (screen and cameras); the number of streams read at
  // once follows it. Empty: a fixed number.
  std::function<size_t()> quellen;
};

// Spawns the stream acceptor and the distributor on the current runtime, detached; returns at
// once. Both end by themselves once the connection has ended and the handle is released.
Empfangsgriff starte_empfang(Gastgeberempfang e);
Empfangsgriff starte_empfang(Gastempfang e);

}  // namespace kivra
