#pragma once
// The shell's handlers behind the window's callbacks, and the state it keeps on the UI thread.

#include <chrono>
#include <map>
#include <optional>

#include <QImage>

#include <QPointer>
#include <QTranslator>

#include <kivra_win/buehne.hpp>

#include "fenster.hpp"

namespace kivra_fenster {

using Uhr = std::chrono::steady_clock;

// The shell's state besides the window's properties; touched on the UI thread only.
struct FensterZustand {
  std::optional<Uhr::time_point> kopiert_bis;
  std::optional<Uhr::time_point> letzte_bewegung;
  uint64_t hauptbild_zaehler = 0;
  struct Kachelbild {
    uint64_t zaehler = 0;
    QImage bild;
  };
  std::map<uint16_t, Kachelbild> kachelbilder;
  size_t kachelzahl = 0;
};

FensterZustand& fenster_zustand();

// Installs the twelve handlers, each holding a weak window that is used on the UI thread only.
void verbinde_rueckrufe(Fenster& fenster);

// One tick of the 16 ms window timer.
void fenster_takt(Fenster& fenster);
// Takes a new picture of the host's screen into the window while watching; true if one came.
// Run by the tick and whenever the stage reports a new picture.
bool nimm_hauptbild(Fenster& fenster);
// The stage's picture as a window image that shares its bytes.
QImage als_bild(std::shared_ptr<const kivra_win::BgraBild> bild);

void pruefe_einladung(Fenster& fenster, const QString& text);
void fuege_einladung_ein(Fenster& fenster);
void kopiere_einladung(Fenster& fenster);
void sende_taste(char zeichen);

// Qt's own texts (the folder dialog's "Look in", "Choose", "Cancel") in German like the rest of
// the window: Qt's German catalogue from its translations folder, installed into the application.
bool lade_qt_uebersetzung(QTranslator& uebersetzer);

}  // namespace kivra_fenster
