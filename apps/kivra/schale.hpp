#pragma once
// The shell's helpers besides the window object: pictures for the window, Qt's own texts.

#include <memory>

#include <QImage>
#include <QTranslator>

#include <kivra_win/buehne.hpp>

#include "fenster.hpp"

namespace kivra_fenster {

// The stage's picture as a window image that shares its bytes.
QImage als_bild(std::shared_ptr<const kivra_win::BgraBild> bild);

// Qt's own texts (the folder dialog's "Look in", "Choose", "Cancel") in German like the rest of
// the window: Qt's German catalogue from its translations folder, installed into the application.
bool lade_qt_uebersetzung(QTranslator& uebersetzer);

}  // namespace kivra_fenster
