/*
 * Runs a participant's own microphone and camera on background threads and plays the other
 * participants' sound. starte_medien fills a Medien, starts the microphone thread, waits for its
 * single report and then starts the camera thread. Sound frames are encoded into tonpakete; camera
 * pictures pass through an encoder and a forwarder thread into kamera_einheiten and the preview
 * tile. Callers steer the threads through atomics, a command queue for the camera and the encoder
 * record kamera_kodierer, which has its own lock. Shutdown relies on raising halt and closing
 * channels before any thread is joined.
 */
#include "medien.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_ton/tonkodierer.hpp>

#include "ratenregler.hpp"

namespace kivra {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;
using kivra_laufzeit::fehler;
namespace protokoll = kivra_laufzeit::protokoll;
using namespace std::chrono_literals;

namespace {

constexpr const char* ton_ziel = "kivra_win::ton";
constexpr const char* medien_ziel = "kivra::medien";

// Two frames ahead: 40 to 60 ms of sound queued while the speaker plays.
constexpr size_t feeder_vorrat_werte = 2 * kivra_ton::rahmen_werte;
// A frame lasts 20 ms (250 frames are 5 s), so the feeder looks about five times per frame and
// refills long before two queued frames have played.
constexpr auto feeder_pause = 4ms;
// Bounds how long the microphone thread can sit without looking at halt.
constexpr auto rahmen_wartezeit = 100ms;
// The same bound for the camera thread: without pictures, a command is noticed after at most about
// this long.
constexpr auto bild_wartezeit = 100ms;
constexpr uint64_t mikrofon_meldeabstand = 250;  // frames: every 5 s of sound

constexpr double kamera_keyframe_abstand_s = 2.0;
constexpr uint32_t kamera_fps = 30;

std::mutex quellen_sperre;
Medienquellen quellen;

// Returns a copy, so the lock is not held while devices open and a later setze_medienquellen does
// not disturb a start already under way.
Medienquellen aktuelle_quellen() {
  std::lock_guard l(quellen_sperre);
  return quellen;
}

// ---------------------------------------------------------------- sound

// The microphone thread's audio record. The speaker feeder and both device streams live exactly
// as long as it.
struct Tonanlage {
  std::unique_ptr<kivra_win::Tonstrom> mikrofon;
  std::unique_ptr<kivra_win::Tonstrom> lautsprecher;
  // Shared with the feeder thread, which gets its own copies of this flag and of ausgabe.
  std::shared_ptr<std::atomic<bool>> laeuft = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<kivra_win::Wiedergabe> ausgabe = std::make_shared<kivra_win::Wiedergabe>();
  std::thread speiser;
  bool echo_unterdrueckt = false;  // no echo cancellation is set up on the devices

  Tonanlage() = default;
  Tonanlage(const Tonanlage&) = delete;
  Tonanlage& operator=(const Tonanlage&) = delete;
  // The flag falls first so that the feeder leaves its loop; the join then waits for one pause or
  // one mixed frame at most. speiser is not joinable when its thread could not be started, and
  // destroying a joinable std::thread would terminate the process.
  ~Tonanlage() {
    laeuft->store(false);
    mikrofon.reset();
    lautsprecher.reset();
    if (speiser.joinable()) speiser.join();
  }
};

// Keeps the playback queue filled: it reads the level under the lock, mixes without it and locks
// again to hand the frame over. A frame is added only below two queued frames, so the level stays
// under three, which is 60 ms.
void speise_lautsprecher(std::shared_ptr<std::atomic<bool>> laeuft, std::shared_ptr<kivra_win::Wiedergabe> ausgabe,
                         std::shared_ptr<kivra_ton::Mischpult> mischpult, bool lautsprecher_offen) {
  kivra_laufzeit::benenne_faden("kivra-speiser");
  std::array<float, kivra_ton::rahmen_werte> rahmen{};
  while (laeuft->load()) {
    size_t wartend;
    {
      std::lock_guard l(ausgabe->sperre);
      wartend = ausgabe->puffer.wartende();
    }
    // Without a speaker nothing drains the queue, so the thread mixes nothing and just sleeps
    // until laeuft falls.
    if (wartend >= feeder_vorrat_werte || !lautsprecher_offen) {
      std::this_thread::sleep_for(feeder_pause);
      continue;
    }
    // Mixing happens outside the queue's lock, so the speaker callback never finds it busy long.
    mischpult->mische(rahmen);
    std::lock_guard l(ausgabe->sperre);
    ausgabe->puffer.fuelle_ausgabe(rahmen);
  }
}

// What the microphone thread takes along. The raw pointers to atomics lead into the Medien, whose
// destructor joins this thread before those fields go.
struct Mikrofonauftrag {
  kivra_laufzeit::EinmalSender<Ergebnis<bool>> startmeldung;
  std::shared_ptr<kivra_ton::Mischpult> mischpult;
  const std::atomic<bool>* halt;
  const std::atomic<bool>* mikro;
  const std::atomic<uint16_t>* eigene_id;
  kivra_laufzeit::Rundruf<Tondatagramm> tonpakete;
  kivra_win::Tonwirt* wirt;
};

// A device that does not open is only a warning and leaves its pointer null. laeuft must be true
// before the feeder starts, or its loop would end at once, and the feeder comes last because it is
// told whether the speaker opened. Throws std::system_error when that thread cannot start.
std::unique_ptr<Tonanlage> baue_tonanlage(Mikrofonauftrag& a, const kivra_win::Tonrahmensender& rahmensender) {
  auto anlage = std::make_unique<Tonanlage>();
  if (auto m = kivra_win::oeffne_mikrofon(*a.wirt, rahmensender); m) anlage->mikrofon = std::move(*m);
  else protokoll::warn(ton_ziel, fmt::format("Kein Mikrofon: {:#}", m.error()));
  if (auto l = kivra_win::oeffne_lautsprecher(*a.wirt, anlage->ausgabe); l) anlage->lautsprecher = std::move(*l);
  else protokoll::warn(ton_ziel, fmt::format("Kein Lautsprecher: {:#}", l.error()));
  anlage->laeuft->store(true);
  anlage->speiser =
      std::thread(speise_lautsprecher, anlage->laeuft, anlage->ausgabe, a.mischpult, anlage->lautsprecher != nullptr);
  anlage->echo_unterdrueckt = false;
  return anlage;
}

// Reports once, after both devices were tried, and only then enters the encoding loop;
// starte_medien blocks on that report, so every path out of the setup has to send it.
void nimm_mikrofon_auf(Mikrofonauftrag a) {
  kivra_laufzeit::benenne_faden("kivra-mikrofon");
  // This thread keeps a sending side of its own, so a missing microphone does not close the
  // channel: the speaker must go on playing the others until halt.
  auto [rahmensender, rahmen] = kivra_laufzeit::schlange<kivra_ton::Tonrahmen>();
  std::unique_ptr<Tonanlage> anlage;
  try {
    anlage = baue_tonanlage(a, rahmensender);
  } catch (const std::system_error& e) {
    a.startmeldung.sende(fehler(Fehler(e.what()).mit_kontext("Lautsprecher-Faden startet nicht")));
    return;
  }
  a.startmeldung.sende(anlage->echo_unterdrueckt);

  auto kodierer = kivra_ton::erzeuge_tonkodierer();
  if (!kodierer) return;  // neither sending nor hearing, without a message

  // Packet times count microseconds from here on the steady clock, so setting the system clock
  // does not shift them; 1.5 s later zeit is 1500000.
  const auto ursprung = std::chrono::steady_clock::now();
  uint64_t gehoert = 0;
  uint32_t gesendet = 0;
  while (!a.halt->load()) {
    auto r = rahmen.empfange_hoechstens(rahmen_wartezeit);
    if (r.leer()) continue;  // nothing in time: look at halt again
    if (r.geschlossen()) break;
    // Counts muted frames too, while gesendet counts only encoded ones.
    ++gehoert;
    if (gehoert % mikrofon_meldeabstand == 0)
      protokoll::debug(medien_ziel, "Mikrofon", {{"gehoert", gehoert}, {"gesendet", gesendet}});
    // Muted frames are still taken from the queue and dropped, so unmuting does not send old
    // sound. They use no sequence number: after packet 41 and 50 muted frames the next packet is
    // 42, with zeit about one second further on.
    if (!a.mikro->load()) continue;
    auto opus = kivra_ton::kodiere_tonrahmen(*kodierer, *r);
    if (!opus) continue;
    kivra_core::Tonpaket p;
    p.sender = a.eigene_id->load();
    p.folge = gesendet;
    p.zeit = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - ursprung).count());
    p.daten = std::move(*opus);
    ++gesendet;  // unsigned: wraps at 2^32
    auto bytes = kivra_core::kodiere_tonpaket(p);
    // The number is already used here, so a packet dropped at this point leaves a gap in folge.
    if (!bytes) continue;
    a.tonpakete.sende(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)));
  }
  // Closes the devices and joins the feeder while the frame queue still exists.
  anlage.reset();
}

// ---------------------------------------------------------------- camera

void reiche_kamera_weiter(kivra_laufzeit::SchlangeEmpfaenger<kivra_win::Kodierergebnis> ergebnisse,
                          std::shared_ptr<kivra_win::Buehne> buehne, const std::atomic<uint16_t>* eigene_id,
                          kivra_laufzeit::Rundruf<Einheitszeiger> einheiten) {
  // Runs beside the camera thread for one camera start and takes encoder results until their
  // channel closes.
  kivra_laufzeit::benenne_faden("kivra-kamweit");
  for (;;) {
    auto e = ergebnisse.empfange_blockierend();
    if (!e) return;  // encoder released and the camera thread's side dropped
    // A failed encoding result is skipped; the next one may be fine.
    if (!*e) continue;
    // The preview decodes the encoded unit, so it has to run before the unit is moved into the
    // broadcast below. Without a stage there is no preview, but units still go out.
    if (buehne) (void)kivra_win::dekodiere_kachel(*buehne, eigene_id->load(), **e);
    einheiten.sende(std::make_shared<const kivra_core::Einheit>(std::move(**e)));
  }
}

struct Kameraauftrag {
  kivra_laufzeit::SchlangeEmpfaenger<bool> befehle;
  kivra_laufzeit::Rundruf<Einheitszeiger> einheiten;
  Medien* m;  // outlives this thread: its destructor joins it
  std::function<std::unique_ptr<kivra_win::Kameraquelle>()> quelle;
};

// What one camera start owns until the camera stops.
struct LaufendeKamera {
  std::shared_ptr<kivra_win::Kameraaufnahme> aufnahme;
  kivra_laufzeit::SchlangeEmpfaenger<kivra_win::Rohbild> bilder;
  // Keeps the result channel open between encoders; the forwarder cannot end while this sender
  // lives.
  kivra_win::Einheitensender ausgabe;
  std::thread weiterleiter;
};

// The switch goes back to off unless a newer command is already queued: that one decides.
void melde_kamera_aus(Kameraauftrag& a) {
  // Example: the start fails while another true is queued. The switch stays on, and the camera
  // thread takes that true next and tries again.
  if (a.befehle.laenge() == 0) a.m->kamera_an.store(false);
  a.m->bei_kamera_aus();
}

// Starts capture and forwarder but not the encoder, which needs the first picture's size. On
// nullopt the failure has been posted to senke and nothing is left running, so the caller only has
// to reset the switch.
std::optional<LaufendeKamera> starte_laufende_kamera(Kameraauftrag& a) {
  auto [bildsender, bilder] = kivra_laufzeit::schlange<kivra_win::Rohbild>();
  // quelle is called anew for each start, since the capture takes ownership of the source.
  auto aufnahme = a.quelle ? kivra_win::starte_kamera(std::move(bildsender), a.quelle())
                           : kivra_win::starte_kamera(std::move(bildsender));
  if (!aufnahme) {
    poste(a.m->senke, ereignis::Kamerafehler{"Kamera", fmt::format("{:#}", aufnahme.error())});
    return std::nullopt;
  }
  LaufendeKamera k;
  k.aufnahme = std::move(*aufnahme);
  k.bilder = std::move(bilder);
  auto [ausgabe, ergebnisse] = kivra_laufzeit::schlange<kivra_win::Kodierergebnis>();
  k.ausgabe = std::move(ausgabe);
  try {
    k.weiterleiter =
        std::thread(reiche_kamera_weiter, std::move(ergebnisse), a.m->buehne, &a.m->eigene_id, a.einheiten);
  } catch (const std::system_error& e) {
    const Fehler f = Fehler(e.what()).mit_kontext("Kamera-Weiterleitung startet nicht");
    poste(a.m->senke, ereignis::Kamerafehler{"Kamera", fmt::format("{:#}", f)});
    // The capture is already running at this point and has to be stopped by hand.
    kivra_win::stoppe_kamera(*k.aufnahme);
    return std::nullopt;
  }
  return k;
}

// The order matters: capture stops first, then the encoder and k.ausgabe are dropped, which closes
// the result channel and lets the forwarder finish. Joining before both senders are gone would
// wait forever.
void stoppe_laufende_kamera(Kameraauftrag& a, LaufendeKamera& k) {
  kivra_win::stoppe_kamera(*k.aufnahme);
  std::shared_ptr<kivra_win::Kodierer> alt;
  {
    // Moved out under the lock but released after it, so callers changing the rate or asking for a
    // keyframe do not wait for the teardown. The empty pointer makes the next start build a new
    // encoder.
    std::lock_guard l(a.m->kamera_kodierer.sperre);
    alt = std::move(a.m->kamera_kodierer.kodierer);
  }
  alt.reset();  // the encoder's copy of the output channel goes with it
  k.ausgabe = {};
  k.weiterleiter.join();
  // Only after the join, or the forwarder could draw the tile again.
  if (a.m->buehne) kivra_win::entferne_kachel(*a.m->buehne, a.m->eigene_id.load());
  k.aufnahme.reset();
}

// One picture: the encoder is made from the first picture after each start. False when the
// encoder cannot be made.
bool kodiere_kamerabild(Kameraauftrag& a, LaufendeKamera& k, const kivra_win::Rohbild& roh) {
  // Held through encoding too, so a rate change or keyframe request falls between two pictures and
  // never meets an encoder being replaced.
  std::lock_guard l(a.m->kamera_kodierer.sperre);
  auto& kodierer = a.m->kamera_kodierer.kodierer;
  if (!kodierer) {
    kivra_win::Kodiereinstellung e;
    e.keyframe_abstand_s = kamera_keyframe_abstand_s;
    e.breite = roh.bild->breite;
    e.hoehe = roh.bild->hoehe;
    e.fps = kamera_fps;
    // Read under the lock, so a rate set while the camera was off applies from the first picture.
    e.bitrate = a.m->kamera_kodierer.bitrate;
    auto neu = kivra_win::erzeuge_kodierer(e, k.ausgabe);
    if (!neu) {
      poste(a.m->senke, ereignis::Kamerafehler{"Kamera-Kodierer", fmt::format("{:#}", neu.error())});
      return false;
    }
    kodierer = std::move(*neu);
  }
  (void)kivra_win::kodiere_bild(*kodierer, *roh.bild, roh.zeit_us);
  // A picture that fails to encode does not stop the camera; only a failed encoder creation
  // returns false.
  return true;
}

// Runs the camera until a false command, a closed command channel or an encoder failure.
void lasse_kamera_laufen(Kameraauftrag& a, LaufendeKamera& k) {
  bool bilder_zu = false;
  for (;;) {
    bool aufhoeren = false;
    // A false command or the closed command channel.
    auto halt = [](const kivra_laufzeit::Abholung<bool>& b) { return b.geschlossen() || (b.hat_wert() && !*b); };
    // Takes at most one command per round without waiting. A true changes nothing here. With false
    // and true queued, the false ends this run and the true stays for nimm_kamera_auf, which
    // starts the camera again.
    if (halt(a.befehle.nimm())) aufhoeren = true;
    if (bilder_zu) {
      // The capture ended on its own: wait for the next command instead of spinning.
      if (!aufhoeren && halt(a.befehle.empfange_hoechstens(bild_wartezeit))) aufhoeren = true;
    } else if (auto r = k.bilder.empfange_hoechstens(bild_wartezeit); !r.leer()) {
      if (r.geschlossen()) {
        bilder_zu = true;
      } else if (!kodiere_kamerabild(a, k, *r)) {
        // Stop first, then report, so bei_kamera_aus runs when the camera is fully released.
        stoppe_laufende_kamera(a, k);
        melde_kamera_aus(a);
        return;
      }
    }
    // The switch is not touched here: schalte_kamera and stoppe_medien store it before they send
    // false.
    if (aufhoeren) {
      stoppe_laufende_kamera(a, k);
      return;
    }
  }
}

// Waits for commands while the camera is off and hands over to lasse_kamera_laufen while it is on.
// If the channel closes during a run, that call stops the camera and the next receive here comes
// back empty.
void nimm_kamera_auf(Kameraauftrag a) {
  kivra_laufzeit::benenne_faden("kivra-kamkod");
  for (;;) {
    auto befehl = a.befehle.empfange_blockierend();
    if (!befehl) return;  // the Medien is gone
    // Switching off a camera that is not running is normal; stoppe_medien sends false in any case.
    if (!*befehl) continue;
    auto k = starte_laufende_kamera(a);
    if (!k) {
      melde_kamera_aus(a);
      continue;
    }
    lasse_kamera_laufen(a, *k);
  }
}

}  // namespace

// Affects later calls of starte_medien only; a running Medien keeps what it was started with.
void setze_medienquellen(Medienquellen q) {
  std::lock_guard l(quellen_sperre);
  quellen = std::move(q);
}

// Both threads are told to end before the first join, so they wind down side by side.
Medien::~Medien() {
  halt.store(true);
  kamera_befehl = {};  // the camera thread sees its channel closed, stops a running camera, ends
  // Not joinable when sound is off or the start failed early.
  if (mikrofonfaden.joinable()) mikrofonfaden.join();
  if (kamerafaden.joinable()) kamerafaden.join();
}

// On each error return the last handle of m goes, and the destructor ends and joins whatever had
// already started.
Ergebnis<std::shared_ptr<Medien>> starte_medien(std::shared_ptr<kivra_win::Buehne> buehne, bool kamera, bool mikro,
                                                Ereignissenke senke) {
  const Medienquellen q = aktuelle_quellen();
  auto m = std::make_shared<Medien>();
  m->buehne = std::move(buehne);
  m->senke = std::move(senke);
  m->mischpult = std::make_shared<kivra_ton::Mischpult>();
  m->mikro.store(mikro);

  // Only the variable's presence counts: a value of "0" turns the sound off as well.
  if (std::getenv("KIVRA_OHNE_TON") != nullptr) {
    poste(m->senke, ereignis::Tonlos{});
    m->echo_unterdrueckt = true;
  } else {
    auto [startmeldung, bericht] = kivra_laufzeit::einmal<Ergebnis<bool>>();
    Mikrofonauftrag a{std::move(startmeldung),
                      m->mischpult,
                      &m->halt,
                      &m->mikro,
                      &m->eigene_id,
                      m->tonpakete,
                      q.tonwirt ? q.tonwirt : &kivra_win::portaudio_wirt()};
    try {
      m->mikrofonfaden = std::thread(nimm_mikrofon_auf, std::move(a));
    } catch (const std::system_error& e) {
      return fehler(Fehler(e.what()).mit_kontext("Mikrofon-Faden startet nicht"));
    }
    // Two layers: empty means the thread dropped its sender without reporting, and a report may
    // itself hold an error.
    auto antwort = bericht.empfange_blockierend();
    if (!antwort) return fehler("Mikrofon-Faden endete ohne Meldung");
    if (!*antwort) return fehler(std::move(antwort->error()));
    m->echo_unterdrueckt = **antwort;
  }

  auto [befehl, befehle] = kivra_laufzeit::schlange<bool>();
  m->kamera_befehl = std::move(befehl);
  try {
    // The thread gets a plain pointer on purpose: a shared handle would keep the Medien alive, and
    // the destructor that ends the thread would never run.
    m->kamerafaden =
        std::thread(nimm_kamera_auf, Kameraauftrag{std::move(befehle), m->kamera_einheiten, m.get(), q.kamera});
  } catch (const std::system_error& e) {
    return fehler(Fehler(e.what()).mit_kontext("Kamera-Faden startet nicht"));
  }

  // Only queues the command, so the camera may still be starting when this returns; a failure
  // arrives through senke and bei_kamera_aus.
  if (kamera) schalte_kamera(*m, true);
  return m;
}

void setze_eigene_id(Medien& m, uint16_t id) { m.eigene_id.store(id); }

void schalte_kamera(Medien& m, bool an) {
  // The switch shows what was asked for, not whether pictures are already coming.
  m.kamera_an.store(an);
  (void)m.kamera_befehl.sende(an);
}

void setze_mikro(Medien& m, bool an) { m.mikro.store(an); }
bool kamera_eingeschaltet(const Medien& m) { return m.kamera_an.load(); }
bool mikro_eingeschaltet(const Medien& m) { return m.mikro.load(); }

std::pair<bool, bool> schalte_eigene_geraete(Medien& m, std::optional<bool> kamera, std::optional<bool> mikro) {
  if (kamera) schalte_kamera(m, *kamera);
  if (mikro) setze_mikro(m, *mikro);
  // Read back after switching, so the event and the result also carry the value of a switch that
  // was not given.
  const bool k = kamera_eingeschaltet(m);
  const bool mi = mikro_eingeschaltet(m);
  poste(m.senke, ereignis::Geraete{k, mi, true});
  return {k, mi};
}

// halt ends the microphone loop. The camera thread does not look at it: the false command stops
// its camera, and the thread then waits until the destructor closes its channel.
void stoppe_medien(Medien& m) {
  m.mikro.store(false);
  m.kamera_an.store(false);
  (void)m.kamera_befehl.sende(false);
  m.halt.store(true);
}

void teilnehmer_gegangen(Medien& m, uint16_t id) {
  m.mischpult->entferne_sprecher(id);
  if (m.buehne) kivra_win::entferne_kachel(*m.buehne, id);
}

void empfange_ton(Medien& m, const kivra_core::Tonpaket& paket) {
  if (paket.sender == m.eigene_id.load()) return;  // the own voice never comes back to the speaker
  m.mischpult->empfange_tonpaket(paket);
}

void fordere_kamera_schluesselbild_an(Medien& m) {
  // Keeps the camera thread from taking the encoder away during the call.
  std::lock_guard l(m.kamera_kodierer.sperre);
  if (m.kamera_kodierer.kodierer) kivra_win::fordere_schluesselbild_an(*m.kamera_kodierer.kodierer);
}

// std::clamp needs a lower bound no greater than the upper, which the inner std::min ensures. A
// request of 2000000 becomes 600000, and 0 becomes the lower bound.
void setze_kamerarate(Medien& m, uint32_t bit_s) {
  // A guest takes the rate from its host's message: within the rule's own bounds only.
  bit_s = std::clamp(bit_s, std::min(kamera_boden_bit_s, kamera_bitrate), kamera_bitrate);
  std::lock_guard l(m.kamera_kodierer.sperre);
  // Stored even without an encoder, so the next one starts at this rate.
  m.kamera_kodierer.bitrate = bit_s;
  if (m.kamera_kodierer.kodierer) kivra_win::setze_bitrate(*m.kamera_kodierer.kodierer, bit_s);
}

}  // namespace kivra
