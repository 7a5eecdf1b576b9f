#pragma once
// Starting and ending a meeting on its own runtime, and the session's events in the window.

#include <cstdint>
#include <memory>
#include <optional>

#include <QString>

#include <kivra/sitzung.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/stoppsignal.hpp>

#include "fenster.hpp"

namespace kivra_fenster {

// The running meeting: what teardown needs and what the window reaches it through.
struct Sitzungsgriff {
  std::shared_ptr<kivra_laufzeit::Laufzeit> laufzeit;
  kivra_laufzeit::Griff<void> aufgabe;
  kivra_laufzeit::Stoppsignal stoppsignal;
  std::shared_ptr<kivra_win::Buehne> buehne;
  kivra_laufzeit::Wache<kivra_ordner::Ordnerwahl> ordnerwahl;
  uint64_t nummer = 0;
};

struct Sitzungszustand {
  std::optional<Sitzungsgriff> sitzung;
  uint64_t zaehler = 0;
  QString standtext;
  std::optional<int32_t> ping_ms;
  double fps = 0;
  std::optional<std::pair<float, float>> bildmass;
};

Sitzungszustand& sitzungszustand();

void starte_teilen(Fenster& fenster);
void starte_schauen(Fenster& fenster);
void zurueck_zum_start(Fenster& fenster, const QString& meldung);
void zeige_ereignis(Fenster& fenster, uint64_t nummer, kivra::Sitzungsereignis ereignis);
// Ends the meeting on a thread of its own; with warten the caller waits for it.
void starte_hintergrund(Sitzungsgriff griff, bool warten);
// Joins every teardown thread started so far (ended meetings included).
void warte_auf_abbau();
// Teardowns not yet finished.
size_t laufende_abbauten();
// At program exit: tears the running meeting down and waits for every teardown.
void schliesse_sitzungen();

// Pure helpers of the event display.
QString verkette(const QStringList& teile);
// "{} fps", rounded half away from zero; not a number counts as 0, beyond 64 bits is clamped.
QString fps_stueck(double fps);
QString ordner_zeile(const kivra_ordner::Ordnerstand& stand);
std::pair<int, int> bildfenstergroesse(float breite, float hoehe);

}  // namespace kivra_fenster
