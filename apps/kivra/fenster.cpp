/*
 * Supplies the row model behind the window's two lists, and the window's construction and end. A
 * role is a position in the name list given at construction, offset by `Qt::UserRole`; lookups and
 * role names share that numbering. New contents arrive as a whole list, and only the differences
 * are signalled to the views.
 */
#include "fenster.hpp"

namespace kivra_fenster {

Zeilenmodell::Zeilenmodell(QStringList rollen, QObject* eltern)
    : QAbstractListModel(eltern), rollen_(std::move(rollen)) {}

int Zeilenmodell::rowCount(const QModelIndex& eltern) const { return eltern.isValid() ? 0 : int(zeilen_.size()); }

QVariant Zeilenmodell::data(const QModelIndex& index, int rolle) const {
  const int r = index.row();
  const int spalte = rolle - Qt::UserRole;
  if (r < 0 || r >= zeilen_.size() || spalte < 0 || spalte >= rollen_.size()) return {};
  return zeilen_[r].value(rollen_[spalte]);
}

QHash<int, QByteArray> Zeilenmodell::roleNames() const {
  QHash<int, QByteArray> namen;
  for (int i = 0; i < rollen_.size(); ++i) namen.insert(Qt::UserRole + i, rollen_[i].toUtf8());
  return namen;
}

// Rows are compared by position: going from 5 rows to 3 checks rows 0 to 2, then removes 3 to 4.
void Zeilenmodell::setze(const QList<QVariantMap>& zeilen) {
  const int alt = int(zeilen_.size());
  const int neu = int(zeilen.size());
  const int gemeinsam = std::min(alt, neu);
  for (int i = 0; i < gemeinsam; ++i) {
    if (zeilen_[i] == zeilen[i]) continue;
    zeilen_[i] = zeilen[i];
    Q_EMIT dataChanged(index(i), index(i));
  }
  if (neu < alt) {
    beginRemoveRows({}, neu, alt - 1);
    zeilen_.resize(neu);
    endRemoveRows();
  } else if (neu > alt) {
    beginInsertRows({}, alt, neu - 1);
    for (int i = alt; i < neu; ++i) zeilen_.push_back(zeilen[i]);
    endInsertRows();
  }
  if (neu != alt) Q_EMIT count_geaendert();
}

Fenster::Fenster(QObject* eltern)
    : QObject(eltern),
      personen_({"text", "name", "status", "kamera", "mikro"}),
      kachelliste_({"bild", "breite", "hoehe", "x", "y", "pixelbreite"}) {}

// Joins before the members go: destroying a joinable `std::thread` would terminate the program.
Fenster::~Fenster() { warte_auf_abbau(); }

// A missing or unknown word falls back to `Verbindet`.
Fenster::Status status_aus(const std::optional<std::string>& wort) {
  if (wort == "a jour") return Fenster::Status::AJour;
  if (wort == "hinkt") return Fenster::Status::Hinkt;
  if (wort == "still") return Fenster::Status::Still;
  return Fenster::Status::Verbindet;
}

}  // namespace kivra_fenster
