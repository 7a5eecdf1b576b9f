#pragma once
// Pure helpers of the event display; starting and ending a meeting are the window object's
// (sitzungen.cpp).

#include <utility>

#include <QString>
#include <QStringList>

#include <kivra_ordner/stand.hpp>

namespace kivra_fenster {

QString verkette(const QStringList& teile);
// "{} fps", rounded half away from zero; not a number counts as 0, beyond 64 bits is clamped.
QString fps_stueck(double fps);
QString ordner_zeile(const kivra_ordner::Ordnerstand& stand);
std::pair<int, int> bildfenstergroesse(float breite, float hoehe);
// At most `bytes` bytes of UTF-8, cut before the character that would not fit whole.
QString kuerze_utf8(const QString& text, size_t bytes);

}  // namespace kivra_fenster
