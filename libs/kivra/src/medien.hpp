#pragma once
// The participant's local media: the own microphone encoded with Opus and offered as audio
// datagrams, the others' sound mixed onto the speaker, and the own camera encoded with H.264,
// offered as units and shown as the own preview tile.
//
// Four threads of its own: the microphone thread (capture, Opus, datagrams; it owns the audio
// devices and the speaker feeder) and the camera thread (camera capture and encoder; it owns the
// camera forwarder, which draws the preview and broadcasts the units). Releasing the last handle
// of Medien raises `halt`, closes the camera's command channel and joins both threads, so
// nothing of it runs on afterwards.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <kivra/sitzung.hpp>
#include <kivra_core/einheit.hpp>
#include <kivra_core/tonpaket.hpp>
#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_ton/mischpult.hpp>
#include <kivra_win/buehne.hpp>
#include <kivra_win/kamera.hpp>
#include <kivra_win/kodierer.hpp>
#include <kivra_win/ton.hpp>

namespace kivra {

// One complete encoded audio datagram, shared by every audio send task without copying.
using Tondatagramm = std::shared_ptr<const std::vector<uint8_t>>;
// The same alias as the receive side's.
using Einheitszeiger = std::shared_ptr<const kivra_core::Einheit>;

// Which devices starte_medien uses; process-wide, read at each start.
struct Medienquellen {
  std::function<std::unique_ptr<kivra_win::Kameraquelle>()> kamera;  // empty: the default camera (V4L2)
  kivra_win::Tonwirt* tonwirt = nullptr;                             // null: PortAudio; must outlive the Medien
};
// Before starte_medien; the session driver and the tests use it.
void setze_medienquellen(Medienquellen q);

// The encoder of the running camera; empty while the camera is off or before its first picture.
// The camera's full rate; on a host the screen's rate rule lowers it on a thin uplink.
inline constexpr uint32_t kamera_bitrate = 600'000;

struct Kamerakodierer {
  std::mutex sperre;
  std::shared_ptr<kivra_win::Kodierer> kodierer;
  uint32_t bitrate = kamera_bitrate;  // what the next encoder starts at, after a restart too
};

// Called on the camera thread after the camera or its encoder failed to start and the switch
// went back to off. Assignable from any thread at any time. A session sets it first and reads
// kamera_eingeschaltet afterwards, so no failure slips between the two. It runs under its own
// lock: it must not assign itself and must capture the session weakly (Medien keeps it alive).
class Kameraausruf {
 public:
  Kameraausruf& operator=(std::function<void()> ruf) {
    std::lock_guard l(sperre_);
    ruf_ = std::move(ruf);
    return *this;
  }
  void operator()() {
    std::lock_guard l(sperre_);
    if (ruf_) ruf_();
  }

 private:
  std::mutex sperre_;
  std::function<void()> ruf_;
};

struct Medien {
  Medien() = default;
  ~Medien();
  Medien(const Medien&) = delete;
  Medien& operator=(const Medien&) = delete;

  kivra_laufzeit::SchlangeSender<bool> kamera_befehl;  // true: camera on, false: off
  std::shared_ptr<kivra_win::Buehne> buehne;
  std::atomic<uint16_t> eigene_id{0};
  std::atomic<bool> mikro{false};
  std::atomic<bool> halt{false};
  Kamerakodierer kamera_kodierer;
  std::shared_ptr<kivra_ton::Mischpult> mischpult;
  kivra_laufzeit::Rundruf<Einheitszeiger> kamera_einheiten{64};
  kivra_laufzeit::Rundruf<Tondatagramm> tonpakete{64};
  bool echo_unterdrueckt = true;
  std::atomic<bool> kamera_an{false};
  Kameraausruf bei_kamera_aus;
  Ereignissenke senke;  // set before the threads start; Tonlos and Kamerafehler go there

  // Joined by the destructor; the threads only touch fields above, which outlive them.
  std::thread mikrofonfaden;
  std::thread kamerafaden;
};

// Starts the microphone thread (unless KIVRA_OHNE_TON is set) and waits for its report, then the
// camera thread; with `kamera` the camera is switched on at once. Errors: the microphone thread's
// report, "Mikrofon-Faden endete ohne Meldung", or a thread that cannot be started.
kivra_laufzeit::Ergebnis<std::shared_ptr<Medien>> starte_medien(std::shared_ptr<kivra_win::Buehne> buehne, bool kamera,
                                                                bool mikro, Ereignissenke senke = {});
void setze_eigene_id(Medien& m, uint16_t id);
// Stores the switch and tells the camera thread. A camera that then fails to start turns the
// switch off again and calls bei_kamera_aus.
void schalte_kamera(Medien& m, bool an);
// Takes effect with the next microphone frame.
void setze_mikro(Medien& m, bool an);
bool kamera_eingeschaltet(const Medien& m);
bool mikro_eingeschaltet(const Medien& m);
// Applies the switches given (none: left as they are), posts the own devices as Geraete and
// returns them: camera, microphone.
std::pair<bool, bool> schalte_eigene_geraete(Medien& m, std::optional<bool> kamera, std::optional<bool> mikro);
// Both switches off and the threads told to end; the microphone thread ends within about
// 100 ms, the camera stops. The Medien stays usable for reading.
void stoppe_medien(Medien& m);
// A participant left: its sound and its tile go.
void teilnehmer_gegangen(Medien& m, uint16_t id);
// A received audio datagram: the own id's packets are dropped, the others' go to the mixer.
void empfange_ton(Medien& m, const kivra_core::Tonpaket& paket);
// The running camera's next picture becomes a keyframe; without an encoder nothing happens.
void fordere_kamera_schluesselbild_an(Medien& m);
// The camera's rate from now on, for the running encoder and the ones made after it; held
// between the rule's floor and kamera_bitrate.
void setze_kamerarate(Medien& m, uint32_t bit_s);

}  // namespace kivra
