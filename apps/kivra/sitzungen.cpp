/*
 * Runs a meeting from the start screen to its end and turns its events into window state. A start
 * builds the parameters, launches the session on its own runtime and keeps a numbered handle in
 * sitzung_. Events, wake-ups and the end of the session come back as jobs queued to the UI thread,
 * where the number decides whether they still belong to the meeting on screen. Leaving empties the
 * window state at once and hands the handle to a teardown thread, because stopping can block for
 * seconds. Those threads are kept in abbauten_ and must be joined before the program ends.
 */
#include "sitzungen.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>
#include <thread>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <fmt/format.h>

#include <kivra/einstellungen.hpp>
#include <kivra/konsole.hpp>
#include <kivra_core/nachricht.hpp>
#include <kivra_laufzeit/faden.hpp>
#include <kivra_net/ticket.hpp>

#include "fenster.hpp"
#include "schale.hpp"

namespace kivra_fenster {
namespace {

using namespace std::chrono_literals;

// The viewer's reason when no connection came within its time; every other reason is shown.
constexpr std::string_view nicht_erreichbar = "Der Gastgeber ist nicht erreichbar";

// Runs on the UI thread only while the window still exists there.
void im_fenster(QPointer<Fenster> schwach, std::function<void(Fenster&)> job) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QThread* faden = app->thread();
  // Queued even when the caller is already on the UI thread, so a job never runs inside the code
  // that posted it. The weak pointer is tested inside the job, since the window may go away
  // between posting and running.
  QMetaObject::invokeMethod(
      app,
      [schwach, faden, job = std::move(job)] {
        if (QThread::currentThread() != faden) return;
        if (Fenster* f = schwach.data()) job(*f);
      },
      Qt::QueuedConnection);
}

// Drives the session and reports how it ended: an error as Ende, a clean end of a host session
// back to the start screen, so nobody is left on a dead sharing screen.
kivra_laufzeit::Aufgabe<void> fuehre_sitzung(kivra_laufzeit::Aufgabe<kivra_laufzeit::Ergebnis<void>> sitzung,
                                             QPointer<Fenster> fenster, uint64_t nummer) {
  // The coroutine takes its parameters by value: they live in its frame and stay valid across this
  // suspension, after the starting function has returned.
  auto ergebnis = co_await std::move(sitzung);
  if (!ergebnis) {
    std::string grund = fmt::format("{:#}", ergebnis.error());
    im_fenster(fenster, [nummer, grund](Fenster& f) { f.zeige_ereignis(nummer, kivra::ereignis::Ende{grund, false}); });
  } else {
    im_fenster(fenster, [nummer](Fenster& f) {
      auto& z = f.sitzungszustand();
      // The user may have left already, or started another meeting, before this job runs; without
      // the number check the end of the old session would close the new one.
      if (z.sitzung && z.sitzung->nummer == nummer) f.zurueck_zum_start("");
    });
  }
}

QList<QVariantMap> personenzeilen(const std::vector<kivra::Teilnehmerzeile>& zeilen) {
  QList<QVariantMap> liste;
  for (const auto& t : zeilen) {
    // Status word first (or the connecting mark), then the round trip, then the path.
    QStringList teile;
    teile << (t.status ? QString::fromStdString(*t.status) : QString::fromUtf8("verbindet \u2026"));
    if (t.ms) teile << QString::number(*t.ms) + " ms";
    if (t.weg) teile << QString::fromStdString(*t.weg);
    liste.push_back({{"text", verkette(teile)},
                     {"name", QString::fromStdString(t.name)},
                     {"status", QVariant::fromValue(static_cast<int>(status_aus(t.status)))},
                     {"kamera", t.kamera},
                     {"mikro", t.mikro}});
  }
  return liste;
}

}  // namespace

void Fenster::set_dein_name(const QString& v) {
  const QString name = kuerze_utf8(v, kivra_core::grenze_name);
  // When the input was too long, the signal goes out even if the stored name stays the same, so
  // that a bound text field falls back to the shortened text.
  if (dein_name_ == name && name == v) return;
  dein_name_ = name;
  Q_EMIT dein_name_geaendert();
}

bool Fenster::darf_starten() const {
  // The handle is tested besides the phase, so a second start cannot overwrite a session that is
  // still held.
  return phase() == Phase::Start && !dein_name().trimmed().isEmpty() && !sitzung_.sitzung;
}

void Fenster::starte(std::optional<kivra_net::Ticket> ticket) {
  const bool gast = ticket.has_value();
  // Saved before anything can fail, so the name and device choices are kept even when the runtime
  // cannot be built.
  kivra::sichere_einstellungen({dein_name().toStdString(), mit_kamera(), mit_mikro()});
  set_meldung("");
  set_phase(gast ? Phase::Verbinde : Phase::Oeffnet);

  auto laufzeit = kivra_laufzeit::Laufzeit::baue(4, "kivra");
  if (!laufzeit) {
    // No threads, no meeting: back to a usable start screen, never stuck in "oeffnet".
    set_phase(Phase::Start);
    set_meldung("Kivra konnte nicht starten.");
    return;
  }
  auto& z = sitzung_;
  // Numbers are not reused within one window: if meeting 1 is left and meeting 2 started, a late
  // event carrying 1 no longer matches and is dropped.
  const uint64_t nummer = ++z.zaehler;
  QPointer<Fenster> schwach(this);

  kivra::Sitzungsparameter p;
  p.name = dein_name().trimmed().toStdString();
  p.kamera = mit_kamera();
  p.mikro = mit_mikro();
  p.buehne = kivra_win::neue_buehne();
  // The console lines are worded on the session's thread and queued for the output's own thread,
  // in the order the session posts its events; the window gets the event as before.
  p.ereignissenke = std::make_shared<const std::function<void(kivra::Sitzungsereignis)>>(
      [schwach, nummer, ausgabe = ausgabe_,
       konsole = std::make_shared<kivra::Konsolenzeilen>()](kivra::Sitzungsereignis e) {
        if (ausgabe) {
          const auto k = konsole->zu(e);
          std::string text;
          for (const auto& z : k.vor) text += z;
          for (const auto& z : k.nach) text += z;
          if (!text.empty()) ausgabe->schreibe(std::move(text));
        }
        im_fenster(schwach, [nummer, e = std::move(e)](Fenster& f) mutable { f.zeige_ereignis(nummer, std::move(e)); });
      });
  // A new picture of the host's screen wakes the window at once instead of waiting for the next
  // tick; one posted job at a time, however fast pictures come.
  auto geweckt = std::make_shared<std::atomic<bool>>(false);
  kivra_win::setze_weckruf(*p.buehne, [schwach, geweckt] {
    // If the flag was already set, a job is waiting in the queue and will fetch the newest
    // picture, so a second one is not needed.
    if (geweckt->exchange(true)) return;
    im_fenster(schwach, [geweckt](Fenster& f) {
      // Cleared before the picture is taken: one that arrives during the take posts a fresh job.
      // Clearing afterwards could swallow that wake-up.
      geweckt->store(false);
      f.nimm_hauptbild();
    });
  });
  kivra_laufzeit::Wache<kivra_ordner::Ordnerwahl> ordnerwahl{kivra_ordner::Ordnerwahl{}};
  p.ordnerwahl = ordnerwahl.abonniere();
  p.ticket = std::move(ticket);

  Sitzungsgriff griff;
  // The handle takes its share of the stop signal and the stage here, because p is moved into the
  // session a few lines below.
  griff.stoppsignal = p.stoppsignal;
  griff.buehne = p.buehne;
  griff.laufzeit = *laufzeit;
  griff.nummer = nummer;
  auto sitzung = gast ? kivra::schaue_zu(std::move(p)) : kivra::teile_bildschirm(std::move(p));
  griff.aufgabe = griff.laufzeit->starte(fuehre_sitzung(std::move(sitzung), schwach, nummer));
  griff.ordnerwahl = std::move(ordnerwahl);
  // Stored after the task has started, yet no event is missed: the jobs are queued to the UI
  // thread and run only once this function has returned to the event loop.
  z.sitzung = std::move(griff);
}

std::optional<Sitzungsgriff> Fenster::nimm_sitzung() {
  auto& z = sitzung_;
  std::optional<Sitzungsgriff> griff = std::move(z.sitzung);
  const uint64_t zaehler = z.zaehler;
  // A moved-from optional still holds a value, so the whole state is replaced to mark the meeting
  // as gone. Only the counter is carried over, which keeps old numbers from matching again.
  z = Sitzungszustand{};
  z.zaehler = zaehler;
  zustand_ = FensterZustand{};
  return griff;
}

QString Fenster::stand_zeile(bool mit_fps) const {
  const auto& z = sitzung_;
  // With the text "direkt", 29.6 fps and a 12 ms round trip this gives "direkt · 30 fps · 12 ms";
  // a missing round trip is left out.
  QStringList teile{z.standtext};
  if (mit_fps) teile << fps_stueck(z.fps);
  if (z.ping_ms) teile << QString::number(*z.ping_ms) + " ms";
  return verkette(teile);
}

void Fenster::passe_an_bild() {
  auto& z = sitzung_;
  if (!z.bildmass) return;
  auto [b, h] = bildfenstergroesse(z.bildmass->first, z.bildmass->second);
  setze_groesse(b, h);
}

QString fps_stueck(double fps) {
  // llround has no answer beyond the 64-bit range; such values are clamped to it.
  constexpr double grenze = 9223372036854775808.0;  // 2^63
  long long n = 0;
  if (std::isnan(fps)) n = 0;
  else if (fps >= grenze) n = std::numeric_limits<long long>::max();
  else if (fps < -grenze) n = std::numeric_limits<long long>::min();
  else n = std::llround(fps);
  return QString::number(n) + " fps";
}

QString verkette(const QStringList& teile) { return teile.join(QString::fromUtf8(" \u00b7 ")); }

QString ordner_zeile(const kivra_ordner::Ordnerstand& s) {
  if (!s.ordnername) return {};
  QStringList teile;
  // Both in one pass: a folder name holding "%2" must not be read as a place holder.
  teile << QString::fromUtf8("Ordner \u00ab%1\u00bb: %2 Dateien")
               .arg(QString::fromStdString(*s.ordnername), QString::number(s.dateien));
  // Files still to come take precedence; the number received appears only once nothing is
  // outstanding.
  if (s.kommen_noch > 0) teile << QString("%1 kommen noch").arg(s.kommen_noch);
  else if (s.empfangen > 0) teile << QString("%1 empfangen").arg(s.empfangen);
  if (s.doppelt > 0) teile << QString("%1 doppelt bearbeitet, beide Fassungen behalten").arg(s.doppelt);
  if (s.stoerung) teile << QString::fromStdString(*s.stoerung);
  return verkette(teile);
}

std::pair<int, int> bildfenstergroesse(float w, float h) {
  const float unendlich = std::numeric_limits<float>::infinity();
  // The smaller factor wins, so both sides fit into 1400 x 860, and pictures are never enlarged.
  // 2800 x 1000 gives 0.5 and 0.86, hence 1400 x 500. A side of zero sets no limit.
  const float a = w > 0 ? 1400.0f / w : unendlich;
  const float b = h > 0 ? 860.0f / h : unendlich;
  float s = std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
  s = std::min(s, 1.0f);
  const int breite = static_cast<int>(std::lround(w * s));
  const int hoehe = static_cast<int>(std::lround(h * s));
  // The minimum applies to each side separately, so a small or very narrow picture gets a window
  // of a different shape: 320 x 200 becomes 640 x 400.
  return {std::max(breite, 640), std::max(hoehe, 400)};
}

QString kuerze_utf8(const QString& text, size_t bytes) {
  QByteArray utf8 = text.toUtf8();
  if (static_cast<size_t>(utf8.size()) <= bytes) return text;
  // The byte at this index exists because the text is longer than the limit. "Zoë" has four bytes;
  // with a limit of 3 the index lands on the second byte of "ë", steps back to 2 and leaves "Zo".
  size_t ende = bytes;
  // Back over continuation bytes to the start of the character that does not fit.
  while (ende > 0 && (static_cast<uint8_t>(utf8[static_cast<qsizetype>(ende)]) & 0xC0) == 0x80) --ende;
  utf8.truncate(static_cast<qsizetype>(ende));
  return QString::fromUtf8(utf8);
}

void Fenster::bildschirm_teilen() {
  if (!darf_starten()) return;
  starte(std::nullopt);
}

void Fenster::beitreten() {
  if (!darf_starten()) return;
  auto ticket = kivra_net::finde_ticket(einladung_eingabe().trimmed().toStdString());
  // Text without a ticket leaves the start screen as it is, with no message.
  if (!ticket) return;
  starte(std::move(ticket));
}

void Fenster::verlassen() { zurueck_zum_start(""); }

void Fenster::starte_hintergrund(Sitzungsgriff griff) {
  // Taken out of the handle so that it ends with this function on the calling thread, not in the
  // teardown.
  auto ordnerwahl = std::move(griff.ordnerwahl);
  auto fertig = std::make_shared<std::atomic<bool>>(false);
  std::thread abbau([laufzeit = std::move(griff.laufzeit), aufgabe = std::move(griff.aufgabe),
                     stopp = griff.stoppsignal, buehne = std::move(griff.buehne), fertig]() mutable {
    kivra_laufzeit::benenne_faden("kivra-abbau");
    // The order matters: signal the stop, give the task up to 3 s to finish, detach the stage's
    // callbacks, then end the runtime and release it before the stage.
    stopp.melde();
    (void)aufgabe.warte_hoechstens(3s);
    if (buehne) {
      kivra_win::loese_tastenruf(*buehne);
      kivra_win::loese_weckruf(*buehne);
    }
    if (laufzeit) laufzeit->beende(500ms);
    laufzeit.reset();
    buehne.reset();
    // Set as the last step, so a join after seeing it true waits only for the thread to return.
    fertig->store(true);
  });
  // Kept, not detached: quitting joins every teardown, so none outlives main.
  auto& liste = abbauten_;
  // Finished teardowns are collected whenever a new one starts, which keeps the list short without
  // blocking the UI thread on those still running.
  std::erase_if(liste, [](Abbau& a) {
    if (!a.fertig->load()) return false;
    a.faden.join();
    return true;
  });
  liste.push_back({std::move(abbau), std::move(fertig)});
}

void Fenster::warte_auf_abbau() {
  auto liste = std::move(abbauten_);
  abbauten_.clear();
  for (auto& a : liste) a.faden.join();
}

size_t Fenster::laufende_abbauten() const {
  return static_cast<size_t>(
      std::count_if(abbauten_.begin(), abbauten_.end(), [](const Abbau& a) { return !a.fertig->load(); }));
}

void Fenster::schliesse_sitzungen() {
  auto& z = sitzung_;
  if (z.sitzung) {
    Sitzungsgriff griff = std::move(*z.sitzung);
    // Emptied first, so events still in the queue find no session.
    z.sitzung.reset();
    starte_hintergrund(std::move(griff));
  }
  // Blocks until the teardowns are through, including those of earlier meetings.
  warte_auf_abbau();
}

void Fenster::zurueck_zum_start(const QString& meldung) {
  // Taken before the fields are cleared: from here on, queued events of this meeting are ignored
  // and cannot refill the start screen.
  std::optional<Sitzungsgriff> griff = nimm_sitzung();
  set_phase(Phase::Start);
  set_meldung(meldung);
  set_einladung_text("");
  set_kopiert(false);
  personen_.setze({});
  kachelliste_.setze({});
  set_hauptbild(QImage());
  set_hauptbild_da(false);
  set_gastgeber("");
  set_stand("");
  set_hinweis_text("");
  set_kamera_an(false);
  set_mikro_an(false);
  set_ordner_aktiv(false);
  set_ordner_stand("");
  setze_groesse(520, 680);
  if (griff) starte_hintergrund(std::move(*griff));
}

void Fenster::zeige_ereignis(uint64_t nummer, kivra::Sitzungsereignis ereignis) {
  auto& z = sitzung_;
  if (!z.sitzung || z.sitzung->nummer != nummer) return;
  namespace e = kivra::ereignis;
  std::visit(
      [&](auto& w) {
        using T = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<T, e::Einladung>) {
          set_einladung_text(QString::fromStdString(w.text));
          set_phase(Phase::Teilt);
        } else if constexpr (std::is_same_v<T, e::Zuschauen>) {
          set_gastgeber(QString::fromStdString(w.gastgeber));
          set_phase(Phase::Schaut);
          z.standtext = QString::fromStdString(w.weg);
          zustand_.letzte_bewegung = Uhr::now();
          set_stand(stand_zeile(false));
          passe_an_bild();
        } else if constexpr (std::is_same_v<T, e::Bildgroesse>) {
          // Remembered in any phase, because the size may arrive before watching begins; the
          // Zuschauen branch then applies it.
          z.bildmass = std::pair<float, float>(w.breite, w.hoehe);
          if (phase() == Phase::Schaut) passe_an_bild();
        } else if constexpr (std::is_same_v<T, e::Geraete>) {
          set_kamera_an(w.kamera);
          set_mikro_an(w.mikro);
        } else if constexpr (std::is_same_v<T, e::Kacheln>) {
          personen_.setze(personenzeilen(w.teilnehmer));
        } else if constexpr (std::is_same_v<T, e::Statistik>) {
          if (w.fps > 0) set_hauptbild_da(true);
          z.ping_ms = w.ms ? std::optional<int32_t>(static_cast<int32_t>(*w.ms)) : std::nullopt;
          z.fps = w.fps;
          z.standtext = QString::fromStdString(w.weg);
          set_stand(stand_zeile(w.fps > 0));
        } else if constexpr (std::is_same_v<T, e::Hinweis>) {
          set_hinweis_text(QString::fromStdString(w.text));
        } else if constexpr (std::is_same_v<T, e::Ende>) {
          // Name and phase are read before zurueck_zum_start resets both; the phase tells a broken
          // connection from a failed join or a failed share.
          const QString name = gastgeber().isEmpty() ? QString("Der Gastgeber") : gastgeber();
          QString meldung;
          if (w.beendet) meldung = QString("%1 hat das Teilen beendet.").arg(name);
          else if (phase() == Phase::Schaut) meldung = QString("Die Verbindung zu %1 ist abgerissen.").arg(name);
          else if (phase() == Phase::Verbinde && w.grund == nicht_erreichbar)
            meldung = QString::fromUtf8("Der Gastgeber ist nicht erreichbar. Läuft das Teilen noch?");
          else if (phase() == Phase::Verbinde)
            meldung = QString("Beitreten ging nicht: %1").arg(QString::fromStdString(w.grund));
          else meldung = QString("Teilen ging nicht: %1").arg(QString::fromStdString(w.grund));
          zurueck_zum_start(meldung);
        } else if constexpr (std::is_same_v<T, e::Ordner>) {
          set_ordner_aktiv(w.stand.ordnername.has_value());
          set_ordner_stand(ordner_zeile(w.stand));
        }
      },
      ereignis);
}

}  // namespace kivra_fenster
