#include "schale.hpp"

#include <algorithm>

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QThread>
#include <QTimer>

#include <kivra_net/ticket.hpp>

#include "sitzungen.hpp"

namespace kivra_fenster {
namespace {

// The copied mark stays 2 s, long enough to be seen after the click.
constexpr auto kopiert_dauer = std::chrono::seconds(2);

bool hat_ticket(const QString& getrimmt) { return kivra_net::finde_ticket(getrimmt.toStdString()).has_value(); }

}  // namespace

void Fenster::einladung_geaendert(const QString& text) { set_einladung_gueltig(hat_ticket(text.trimmed())); }

void Fenster::einfuegen() {
  const QClipboard* ablage = QGuiApplication::clipboard();
  if (!ablage) return;
  const QString text = ablage->text(QClipboard::Clipboard);
  if (text.isNull()) return;
  const QString getrimmt = text.trimmed();
  set_einladung_gueltig(hat_ticket(getrimmt));
  set_einladung_eingabe(getrimmt);
}

void Fenster::kopieren() {
  QClipboard* ablage = QGuiApplication::clipboard();
  if (!ablage) return;
  ablage->setText(einladung_text(), QClipboard::Clipboard);
  set_kopiert(true);
  zustand_.kopiert_bis = Uhr::now() + kopiert_dauer;
}

QImage als_bild(std::shared_ptr<const kivra_win::BgraBild> b) {
  if (!b || b->breite == 0 || b->hoehe == 0 || b->pixel.size() < size_t(b->breite) * b->hoehe * 4) return {};
  // R, G, B, A in memory with alpha 255 everywhere: Qt's RGBA8888, premultiplied or not, which
  // the scene graph uploads as it stands. The image shares the stage's bytes (read-only) and
  // keeps the picture alive until the last copy of the image is gone.
  auto* halter = new std::shared_ptr<const kivra_win::BgraBild>(std::move(b));
  const kivra_win::BgraBild& p = **halter;
  return QImage(
      p.pixel.data(), int(p.breite), int(p.hoehe), qsizetype(p.breite) * 4, QImage::Format_RGBA8888_Premultiplied,
      [](void* h) { delete static_cast<std::shared_ptr<const kivra_win::BgraBild>*>(h); }, halter);
}

// Updates the tile rows in place: replacing the model would drop the tile under a dragging pointer.
void Fenster::setze_kacheln(kivra_win::Buehne& buehne, const std::vector<uint16_t>& ids) {
  auto& z = zustand_;
  const auto rechtecke = kivra_win::kachelrechtecke(buehne, flaeche_breite(), flaeche_hoehe());
  QList<QVariantMap> zeilen;
  if (kivra_win::kacheln_sichtbar(buehne)) {
    for (size_t i = 0; i < ids.size() && i < rechtecke.size(); ++i) {
      auto it = z.kachelbilder.find(ids[i]);
      if (it == z.kachelbilder.end()) continue;
      const auto& r = rechtecke[i];
      zeilen.push_back({{"bild", it->second.bild},
                        {"breite", r.breite},
                        {"hoehe", r.hoehe},
                        {"x", r.x},
                        {"y", r.y},
                        {"pixelbreite", it->second.bild.width()}});
    }
  }
  z.kachelzahl = ids.size();
  kachelliste_.setze(zeilen);
}

bool Fenster::nimm_hauptbild() {
  auto& s = sitzung_;
  if (!s.sitzung || !s.sitzung->buehne || phase() != Phase::Schaut) return false;
  auto b = kivra_win::neues_bild(s.sitzung->buehne->bildschirm, zustand_.hauptbild_zaehler);
  if (!b) return false;
  set_hauptbild(als_bild(std::move(b)));
  set_hauptbild_da(true);
  return true;
}

void Fenster::takt() {
  auto& z = zustand_;
  auto& s = sitzung_;
  if (!s.sitzung || !s.sitzung->buehne) return;
  std::shared_ptr<kivra_win::Buehne> buehne = s.sitzung->buehne;
  if (phase() == Phase::Schaut) {
    nimm_hauptbild();
    const bool sichtbar = z.letzte_bewegung && Uhr::now() - *z.letzte_bewegung < std::chrono::seconds(3);
    set_leiste_sichtbar(sichtbar);
  }
  if (z.kopiert_bis && Uhr::now() >= *z.kopiert_bis) {
    z.kopiert_bis.reset();
    set_kopiert(false);
  }
  const auto ids = kivra_win::kachel_ids(*buehne);
  bool geaendert = ids.size() != z.kachelzahl;
  std::erase_if(z.kachelbilder, [&](const auto& e) { return !std::binary_search(ids.begin(), ids.end(), e.first); });
  for (uint16_t id : ids) {
    auto spur = kivra_win::finde_kachel(*buehne, id);
    if (!spur) continue;
    uint64_t zaehler = 0;
    if (auto it = z.kachelbilder.find(id); it != z.kachelbilder.end()) zaehler = it->second.zaehler;
    if (auto b = kivra_win::neues_bild(*spur, zaehler)) {
      z.kachelbilder[id] = {zaehler, als_bild(std::move(b))};
      geaendert = true;
    }
  }
  if (geaendert) setze_kacheln(*buehne, ids);
}

void Fenster::melde_flaeche(double breite, double hoehe) {
  set_flaeche_breite(breite);
  set_flaeche_hoehe(hoehe);
}

void Fenster::maus_bewegt() { zustand_.letzte_bewegung = Uhr::now(); }

void Fenster::gib_befehl(kivra::Befehl befehl) {
  if (sitzung_.sitzung && sitzung_.sitzung->buehne) kivra::gib_befehl(*sitzung_.sitzung->buehne, befehl);
}

void Fenster::mikro_umschalten() { gib_befehl(kivra::Befehl::Mikrofon); }

void Fenster::kamera_umschalten() { gib_befehl(kivra::Befehl::Kamera); }

void Fenster::kacheln_umschalten() {
  auto& s = sitzung_;
  if (!s.sitzung || !s.sitzung->buehne) return;
  kivra::gib_befehl(*s.sitzung->buehne, kivra::Befehl::Kacheln);
  setze_kacheln(*s.sitzung->buehne, kivra_win::kachel_ids(*s.sitzung->buehne));
}

void Fenster::kacheln_verschieben(double dx, double dy) {
  auto& s = sitzung_;
  if (!s.sitzung || !s.sitzung->buehne) return;
  kivra_win::schiebe_kachelspalte(*s.sitzung->buehne, dx, dy, flaeche_breite(), flaeche_hoehe());
  setze_kacheln(*s.sitzung->buehne, kivra_win::kachel_ids(*s.sitzung->buehne));
}

void Fenster::ordner_umschalten() {
  auto& s = sitzung_;
  if (!s.sitzung) return;
  if (ordner_aktiv()) {
    s.sitzung->ordnerwahl.sende(kivra_ordner::Ordnerwahl{});
    set_ordner_aktiv(false);
    set_ordner_stand("");
    return;
  }
  // The dialog runs an event loop of its own. Run from the button's click handler, that loop would
  // outlive the button when the toolbar hides after 3 s or the screen switches, and the handler
  // would return into a destroyed item. So the dialog opens once the click has been handled.
  if (ordnerdialog_offen_) return;
  ordnerdialog_offen_ = true;
  const uint64_t nummer = s.sitzung->nummer;
  QTimer::singleShot(0, this, [this, nummer] {
    const QString ordner = QFileDialog::getExistingDirectory(nullptr, QString::fromUtf8("Ordner für dieses Gespräch"));
    ordnerdialog_offen_ = false;
    // The meeting may have ended meanwhile.
    auto& jetzt = sitzung_;
    if (ordner.isEmpty() || !jetzt.sitzung || jetzt.sitzung->nummer != nummer) return;
    jetzt.sitzung->ordnerwahl.sende(kivra_ordner::Ordnerwahl{std::filesystem::path(ordner.toStdString())});
  });
}

bool lade_qt_uebersetzung(QTranslator& uebersetzer) {
  if (!uebersetzer.load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return false;
  return QCoreApplication::installTranslator(&uebersetzer);
}

}  // namespace kivra_fenster
