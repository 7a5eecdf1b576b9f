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

// A handler that keeps the window weakly and runs only on the thread that registered it.
template <typename F>
auto mit_fenster(Fenster& fenster, F f) {
  return [schwach = QPointer<Fenster>(&fenster), faden = QThread::currentThread(), f](auto&&... werte) {
    if (QThread::currentThread() != faden) return;
    if (Fenster* fe = schwach.data()) f(*fe, werte...);
  };
}

bool hat_ticket(const QString& getrimmt) {
  return kivra_net::finde_ticket(getrimmt.toStdString()).has_value();
}

}  // namespace

FensterZustand& fenster_zustand() {
  static FensterZustand zustand;
  return zustand;
}

void pruefe_einladung(Fenster& fenster, const QString& text) {
  fenster.set_einladung_gueltig(hat_ticket(text.trimmed()));
}

void fuege_einladung_ein(Fenster& fenster) {
  const QClipboard* ablage = QGuiApplication::clipboard();
  if (!ablage) return;
  const QString text = ablage->text(QClipboard::Clipboard);
  if (text.isNull()) return;
  const QString getrimmt = text.trimmed();
  fenster.set_einladung_gueltig(hat_ticket(getrimmt));
  fenster.set_einladung_eingabe(getrimmt);
}

void kopiere_einladung(Fenster& fenster) {
  QClipboard* ablage = QGuiApplication::clipboard();
  if (!ablage) return;
  ablage->setText(fenster.einladung_text(), QClipboard::Clipboard);
  fenster.set_kopiert(true);
  fenster_zustand().kopiert_bis = Uhr::now() + kopiert_dauer;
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
void setze_kacheln(Fenster& fenster, kivra_win::Buehne& buehne, const std::vector<uint16_t>& ids) {
  auto& z = fenster_zustand();
  const auto rechtecke = kivra_win::kachelrechtecke(buehne, fenster.flaeche_breite(), fenster.flaeche_hoehe());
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
  fenster.kachel_modell().setze(zeilen);
}

bool nimm_hauptbild(Fenster& fenster) {
  auto& z = fenster_zustand();
  auto& s = sitzungszustand();
  if (!s.sitzung || !s.sitzung->buehne || fenster.phase() != "schaut") return false;
  auto b = kivra_win::neues_bild(s.sitzung->buehne->bildschirm, z.hauptbild_zaehler);
  if (!b) return false;
  fenster.set_hauptbild(als_bild(std::move(b)));
  fenster.set_hauptbild_da(true);
  return true;
}

void fenster_takt(Fenster& fenster) {
  auto& z = fenster_zustand();
  auto& s = sitzungszustand();
  if (!s.sitzung || !s.sitzung->buehne) return;
  std::shared_ptr<kivra_win::Buehne> buehne = s.sitzung->buehne;
  if (fenster.phase() == "schaut") {
    nimm_hauptbild(fenster);
    const bool sichtbar = z.letzte_bewegung && Uhr::now() - *z.letzte_bewegung < std::chrono::seconds(3);
    fenster.set_leiste_sichtbar(sichtbar);
  }
  if (z.kopiert_bis && Uhr::now() >= *z.kopiert_bis) {
    z.kopiert_bis.reset();
    fenster.set_kopiert(false);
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
  if (geaendert) setze_kacheln(fenster, *buehne, ids);
}

void schalte_kacheln(Fenster& fenster) {
  auto& s = sitzungszustand();
  if (!s.sitzung || !s.sitzung->buehne) return;
  kivra_win::nimm_taste(*s.sitzung->buehne, 'b');
  setze_kacheln(fenster, *s.sitzung->buehne, kivra_win::kachel_ids(*s.sitzung->buehne));
}

void verschiebe_kacheln(Fenster& fenster, double dx, double dy) {
  auto& s = sitzungszustand();
  if (!s.sitzung || !s.sitzung->buehne) return;
  kivra_win::schiebe_kachelspalte(*s.sitzung->buehne, dx, dy, fenster.flaeche_breite(), fenster.flaeche_hoehe());
  setze_kacheln(fenster, *s.sitzung->buehne, kivra_win::kachel_ids(*s.sitzung->buehne));
}

void waehle_ordner(Fenster& fenster) {
  auto& s = sitzungszustand();
  if (!s.sitzung) return;
  if (fenster.ordner_aktiv()) {
    s.sitzung->ordnerwahl.sende(kivra_ordner::Ordnerwahl{});
    fenster.set_ordner_aktiv(false);
    fenster.set_ordner_stand("");
    return;
  }
  // The dialog runs an event loop of its own. Run from the button's click handler, that loop would
  // outlive the button when the toolbar hides after 3 s or the screen switches, and the handler
  // would return into a destroyed item. So the dialog opens once the click has been handled.
  static bool offen = false;
  if (offen) return;
  offen = true;
  const uint64_t nummer = s.sitzung->nummer;
  QTimer::singleShot(0, &fenster, [nummer] {
    const QString ordner = QFileDialog::getExistingDirectory(nullptr, QString::fromUtf8("Ordner für dieses Gespräch"));
    offen = false;
    // The meeting may have ended meanwhile.
    auto& jetzt = sitzungszustand();
    if (ordner.isEmpty() || !jetzt.sitzung || jetzt.sitzung->nummer != nummer) return;
    jetzt.sitzung->ordnerwahl.sende(kivra_ordner::Ordnerwahl{std::filesystem::path(ordner.toStdString())});
  });
}

bool lade_qt_uebersetzung(QTranslator& uebersetzer) {
  if (!uebersetzer.load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return false;
  return QCoreApplication::installTranslator(&uebersetzer);
}

void sende_taste(char zeichen) {
  auto& z = sitzungszustand();
  if (z.sitzung && z.sitzung->buehne) kivra_win::nimm_taste(*z.sitzung->buehne, zeichen);
}

void verbinde_rueckrufe(Fenster& fenster) {
  fenster.bei(Rueckruf::bildschirm_teilen, mit_fenster(fenster, [](Fenster& f) { starte_teilen(f); }));
  fenster.bei(Rueckruf::beitreten, mit_fenster(fenster, [](Fenster& f) { starte_schauen(f); }));
  fenster.bei(Rueckruf::verlassen, mit_fenster(fenster, [](Fenster& f) { zurueck_zum_start(f, ""); }));
  fenster.bei_einladung_geaendert(mit_fenster(fenster, [](Fenster& f, const QString& t) { pruefe_einladung(f, t); }));
  fenster.bei(Rueckruf::einfuegen, mit_fenster(fenster, [](Fenster& f) { fuege_einladung_ein(f); }));
  fenster.bei(Rueckruf::kopieren, mit_fenster(fenster, [](Fenster& f) { kopiere_einladung(f); }));
  fenster.bei(Rueckruf::ordner_umschalten, mit_fenster(fenster, [](Fenster& f) { waehle_ordner(f); }));
  fenster.bei(Rueckruf::mikro_umschalten, [] { sende_taste('m'); });
  fenster.bei(Rueckruf::kamera_umschalten, [] { sende_taste('k'); });
  fenster.bei(Rueckruf::kacheln_umschalten, mit_fenster(fenster, [](Fenster& f) { schalte_kacheln(f); }));
  fenster.bei(Rueckruf::maus_bewegt, [] { fenster_zustand().letzte_bewegung = Uhr::now(); });
  fenster.bei_kacheln_verschieben(
      mit_fenster(fenster, [](Fenster& f, double dx, double dy) { verschiebe_kacheln(f, dx, dy); }));
}

}  // namespace kivra_fenster
