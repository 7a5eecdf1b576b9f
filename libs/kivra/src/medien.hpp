#pragma once
// The participant's local media: camera and microphone switches, the own participant id, the two
// local broadcasts the send tasks subscribe to, and the echo flag.
//
// This build has no capture or codec threads wired in yet: the broadcasts exist (so the send
// tasks have something to follow) but stay silent, and a camera that cannot run is reported and
// stays off instead of being shown as on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <kivra_core/einheit.hpp>
#include <kivra_laufzeit/fehler.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_win/buehne.hpp>

namespace kivra {

using Tondatagramm = std::shared_ptr<const std::vector<uint8_t>>;

struct Medien {
  std::shared_ptr<kivra_win::Buehne> buehne;
  std::atomic<uint16_t> eigene_id{0};
  std::atomic<bool> kamera_an{false};
  std::atomic<bool> mikro{false};
  std::atomic<bool> halt{false};
  kivra_laufzeit::Rundruf<std::shared_ptr<const kivra_core::Einheit>> kamera_einheiten{64};
  kivra_laufzeit::Rundruf<Tondatagramm> tonpakete{64};
  bool echo_unterdrueckt = true;
  bool ton_aus = false;
};

kivra_laufzeit::Ergebnis<std::shared_ptr<Medien>> starte_medien(std::shared_ptr<kivra_win::Buehne> buehne, bool kamera,
                                                                bool mikro);
void setze_eigene_id(Medien& m, uint16_t id);
// The camera is on afterwards only when it really started.
void schalte_kamera(Medien& m, bool an);
void setze_mikro(Medien& m, bool an);
bool kamera_eingeschaltet(const Medien& m);
bool mikro_eingeschaltet(const Medien& m);
void stoppe_medien(Medien& m);
// A participant left: its sound and its tile go.
void teilnehmer_gegangen(Medien& m, uint16_t id);

}  // namespace kivra
