// The pure parts of the event display: joined status lines, the folder line, the picture fit,
// the tile model that must keep unchanged rows, and how a picture is painted into its item.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "bildflaeche.hpp"
#include "fenster.hpp"
#include "sitzungen.hpp"

using namespace kivra_fenster;

TEST(Anzeige, verkette_zaehlt_auch_leere_stuecke) {
  EXPECT_EQ(verkette({}), "");
  EXPECT_EQ(verkette({"direkt"}), "direkt");
  EXPECT_EQ(verkette({"direkt", "30 fps", "42 ms"}), QString::fromUtf8("direkt · 30 fps · 42 ms"));
  EXPECT_EQ(verkette({"", "42 ms"}), QString::fromUtf8(" · 42 ms"));
}

TEST(Anzeige, ordnerzeile_nach_stand) {
  kivra_ordner::Ordnerstand s;
  s.stoerung = "kaputt";
  EXPECT_EQ(ordner_zeile(s), "");  // no folder: no line, whatever else is set
  s = {};
  s.ordnername = "Fotos";
  s.dateien = 12;
  s.kommen_noch = 3;
  s.empfangen = 5;
  s.doppelt = 1;
  EXPECT_EQ(
      ordner_zeile(s),
      QString::fromUtf8("Ordner «Fotos»: 12 Dateien · 3 kommen noch · 1 doppelt bearbeitet, beide Fassungen behalten"));
  s.kommen_noch = 0;
  s.doppelt = 0;
  s.stoerung = "Platte voll";
  EXPECT_EQ(ordner_zeile(s), QString::fromUtf8("Ordner «Fotos»: 12 Dateien · 5 empfangen · Platte voll"));
}

TEST(Anzeige, fenster_passt_sich_dem_bild_an) {
  struct Fall {
    float b, h;
    int eb, eh;
  };
  for (const Fall& f : {Fall{1920, 1080, 1400, 788}, Fall{1920, 1200, 1376, 860}, Fall{1280, 720, 1280, 720},
                        Fall{320, 240, 640, 400}, Fall{0, 0, 640, 400}}) {
    EXPECT_EQ(bildfenstergroesse(f.b, f.h), std::make_pair(f.eb, f.eh)) << f.b << "×" << f.h;
  }
}

TEST(Anzeige, kachelmodell_aendert_zeilen_an_ort_und_stelle) {
  Zeilenmodell m({"x", "y"});
  m.setze({{{"x", 1}, {"y", 2}}, {{"x", 3}, {"y", 4}}});
  QSignalSpy zurueckgesetzt(&m, &QAbstractItemModel::modelReset);
  QSignalSpy entfernt(&m, &QAbstractItemModel::rowsRemoved);
  QSignalSpy geaendert(&m, &QAbstractItemModel::dataChanged);
  m.setze({{{"x", 1}, {"y", 2}}, {{"x", 5}, {"y", 4}}});
  EXPECT_EQ(geaendert.count(), 1);  // only the second row
  EXPECT_EQ(zurueckgesetzt.count(), 0);
  m.setze({{{"x", 1}, {"y", 2}}});
  EXPECT_EQ(entfernt.count(), 1);
  EXPECT_EQ(m.rowCount(), 1);
  EXPECT_EQ(m.data(m.index(0), Qt::UserRole).toInt(), 1);
}

namespace {

// Paints a picture of bild_b × bild_h, red, into an item of 100 × 100 on a transparent canvas.
QImage male(int bild_b, int bild_h, bool fuellen, double eckenradius) {
  QImage bild(bild_b, bild_h, QImage::Format_RGBA8888);
  bild.fill(QColor(255, 0, 0));
  Bildflaeche flaeche;
  flaeche.setSize({100, 100});
  flaeche.set_bild(bild);
  flaeche.set_fuellen(fuellen);
  flaeche.set_eckenradius(eckenradius);
  QImage leinwand(100, 100, QImage::Format_ARGB32_Premultiplied);
  leinwand.fill(Qt::transparent);
  QPainter maler(&leinwand);
  flaeche.paint(&maler);
  maler.end();
  return leinwand;
}

bool rot(const QImage& b, int x, int y) { return b.pixelColor(x, y).red() > 250 && b.pixelColor(x, y).alpha() > 250; }
bool leer(const QImage& b, int x, int y) { return b.pixelColor(x, y).alpha() == 0; }

}  // namespace

TEST(Anzeige, bild_passt_hinein_mit_balken_und_kachel_deckt_rund_ab) {
  // The host's picture, twice as wide as high: whole, centred, bars above and below.
  QImage breit = male(200, 100, false, 0);
  EXPECT_TRUE(leer(breit, 50, 10));
  EXPECT_TRUE(leer(breit, 50, 89));
  EXPECT_TRUE(rot(breit, 0, 50));
  EXPECT_TRUE(rot(breit, 99, 26));
  EXPECT_TRUE(rot(breit, 99, 73));
  // A camera picture in a tile: covers it entirely, only the round corners stay clear.
  QImage kachel = male(200, 100, true, 10);
  EXPECT_TRUE(leer(kachel, 0, 0));
  EXPECT_TRUE(leer(kachel, 99, 99));
  EXPECT_TRUE(leer(kachel, 1, 98));
  EXPECT_TRUE(rot(kachel, 0, 50));
  EXPECT_TRUE(rot(kachel, 50, 0));
  EXPECT_TRUE(rot(kachel, 50, 99));
  EXPECT_TRUE(rot(kachel, 5, 5));
  // No picture paints nothing.
  Bildflaeche ohne;
  ohne.setSize({100, 100});
  QImage leinwand(100, 100, QImage::Format_ARGB32_Premultiplied);
  leinwand.fill(Qt::transparent);
  QPainter maler(&leinwand);
  ohne.paint(&maler);
  maler.end();
  EXPECT_TRUE(leer(leinwand, 50, 50));
}

TEST(Anzeige, eingepasstes_bild_rund_ohne_wiederholung_in_den_balken) {
  // The sharing screen's tile: the picture fitted inside, rounded corners; the bars above and
  // below stay clear (the tile's black shows there), the picture is not repeated into them.
  QImage kachel = male(200, 100, false, 10);
  EXPECT_TRUE(leer(kachel, 50, 10));
  EXPECT_TRUE(leer(kachel, 50, 89));
  EXPECT_TRUE(leer(kachel, 0, 0));
  EXPECT_TRUE(rot(kachel, 50, 50));
  EXPECT_TRUE(rot(kachel, 0, 50));
  EXPECT_TRUE(rot(kachel, 99, 30));
  // A picture as high as the tile reaches its rounded corners: they stay clear.
  QImage hoch = male(100, 100, false, 10);
  EXPECT_TRUE(leer(hoch, 0, 0));
  EXPECT_TRUE(leer(hoch, 99, 99));
  EXPECT_TRUE(rot(hoch, 5, 5));
  EXPECT_TRUE(rot(hoch, 50, 0));
}
