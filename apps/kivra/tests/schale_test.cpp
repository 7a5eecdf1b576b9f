// The shell's rules that the window tests cannot see: the texts of session events, the window
// timer's rules (pictures, toolbar, copied mark, tiles), the picture handed over without a copy,
// and quitting, which waits for every meeting's teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QGuiApplication>
#include <QMetaEnum>
#include <QSignalSpy>

#include <kivra_win/buehne.hpp>

#include "bildflaeche.hpp"
#include "fenster.hpp"
#include "schale.hpp"
#include "sitzungen.hpp"

using namespace kivra_fenster;
using namespace std::chrono_literals;
namespace e = kivra::ereignis;

namespace {

using Phase = Fenster::Phase;

// Turns a phase into its key for failure messages. The lookup goes through Qt's meta-object
// system, so it depends on Phase being registered there; a value without a key gives a null
// pointer.
const char* name(Phase p) { return QMetaEnum::fromType<Phase>().valueToKey(static_cast<int>(p)); }

// A meeting without a session: enough for the event display and the timer.
void setze_sitzung(Fenster& fenster, uint64_t nummer,
                   std::shared_ptr<kivra_win::Buehne> buehne = kivra_win::neue_buehne()) {
  // Runtime and task are left unset, so nothing runs behind this handle. Events have to carry the
  // same `nummer` to take effect on the window.
  Sitzungsgriff g;
  g.nummer = nummer;
  g.buehne = std::move(buehne);
  fenster.sitzungszustand().sitzung = std::move(g);
  fenster.sitzungszustand().zaehler = nummer;
}

// Puts both state structs back to their defaults before waiting, so the wait starts with no
// current meeting in the window.
void ohne_sitzung(Fenster& fenster) {
  fenster.sitzungszustand() = Sitzungszustand{};
  fenster.zustand() = FensterZustand{};
  fenster.warte_auf_abbau();
}

// Builds an opaque picture: all bytes start at 255, then the first byte of each pixel becomes
// `rot`. The tests read that byte back as red, whatever order the type's name suggests.
std::shared_ptr<const kivra_win::BgraBild> bild(uint32_t b, uint32_t h, uint8_t rot) {
  auto p = std::make_shared<kivra_win::BgraBild>();
  p->breite = b;
  p->hoehe = h;
  // Widening `b` first keeps the product out of 32-bit arithmetic. A picture of 4 × 2 takes 32
  // bytes.
  p->pixel.assign(size_t(b) * h * 4, 255);
  for (size_t i = 0; i < p->pixel.size(); i += 4) p->pixel[i] = rot;
  return p;
}

// Plays the part of the receiving side. The picture is swapped under the lock and the counter
// rises afterwards, so whoever sees the new count finds the new picture. Without the count, takt()
// would not notice the change.
void lege_ab(kivra_win::Bildspur& spur, std::shared_ptr<const kivra_win::BgraBild> b) {
  {
    std::lock_guard l(spur.bild_sperre);
    spur.bild = std::move(b);
  }
  spur.bildzaehler.fetch_add(1);
}

// GoogleTest builds a new fixture, and with it a new window, for each test. TearDown runs while
// the window still exists, so a teardown still going on is waited for before its members are
// destroyed.
class Schale : public ::testing::Test {
 protected:
  void SetUp() override { ohne_sitzung(fenster); }
  void TearDown() override { ohne_sitzung(fenster); }
  Fenster fenster;
};

}  // namespace

TEST_F(Schale, ende_texte_nach_phase) {
  struct Fall {
    Phase phase;
    const char* gastgeber;
    bool beendet;
    const char* grund;
    const char* meldung;
  };
  // `beendet` decides first: with it set, the reason "x" appears nowhere in the text. Otherwise
  // the phase picks the wording: Schaut speaks of a lost connection and drops the reason, Verbinde
  // shows it, and Teilt and Oeffnet share one prefix, which stays even when the reason is empty.
  for (const Fall& f : {
           Fall{Phase::Schaut, "Mia", true, "x", "Mia hat das Teilen beendet."},
           Fall{Phase::Verbinde, "", true, "x", "Der Gastgeber hat das Teilen beendet."},
           Fall{Phase::Schaut, "Mia", false, "x", "Die Verbindung zu Mia ist abgerissen."},
           Fall{Phase::Schaut, "", false, "x", "Die Verbindung zu Der Gastgeber ist abgerissen."},
           Fall{Phase::Verbinde, "", false, "Der Gastgeber ist nicht erreichbar",
                "Der Gastgeber ist nicht erreichbar. Läuft das Teilen noch?"},
           // A join that failed for another reason says which.
           Fall{Phase::Verbinde, "", false, "Der Gastgeber antwortet nicht",
                "Beitreten ging nicht: Der Gastgeber antwortet nicht"},
           Fall{Phase::Verbinde, "", false, "Verbindung kam nicht zustande: Gegenseite hat abgelehnt",
                "Beitreten ging nicht: Verbindung kam nicht zustande: Gegenseite hat abgelehnt"},
           Fall{Phase::Teilt, "", false, "Relay weg", "Teilen ging nicht: Relay weg"},
           Fall{Phase::Oeffnet, "", false, "", "Teilen ging nicht: "},
           // A name holding place holders is shown as it stands.
           Fall{Phase::Schaut, "%1 %2", false, "x", "Die Verbindung zu %1 %2 ist abgerissen."},
       }) {
    // Needed anew in each round, because the end event clears the session and a later event
    // numbered 7 would then find none.
    setze_sitzung(fenster, 7);
    fenster.set_phase(f.phase);
    fenster.set_gastgeber(QString::fromUtf8(f.gastgeber));
    fenster.zeige_ereignis(7, e::Ende{f.grund, f.beendet});
    EXPECT_EQ(fenster.meldung(), QString::fromUtf8(f.meldung)) << name(f.phase) << " " << f.beendet;
    EXPECT_EQ(fenster.phase(), Phase::Start);
    EXPECT_FALSE(fenster.sitzungszustand().sitzung.has_value());
  }
}

TEST_F(Schale, ereignisse_einer_alten_sitzung_aendern_nichts) {
  // The current meeting is 3, so the hint and the end numbered 2 must both fall through. The same
  // kind of hint numbered 3 then arrives, which shows that the number made the difference.
  setze_sitzung(fenster, 3);
  fenster.set_phase(Phase::Teilt);
  fenster.zeige_ereignis(2, e::Hinweis{"alt"});
  fenster.zeige_ereignis(2, e::Ende{"alt", true});
  EXPECT_EQ(fenster.hinweis_text(), "");
  EXPECT_EQ(fenster.phase(), Phase::Teilt);
  fenster.zeige_ereignis(3, e::Hinweis{"neu"});
  EXPECT_EQ(fenster.hinweis_text(), "neu");
}

TEST_F(Schale, statuszeile_mit_fps_und_ping) {
  setze_sitzung(fenster, 1);
  fenster.set_phase(Phase::Schaut);
  // 30.2 is rounded to 30, and the frame rate comes before the ping in the line although the event
  // lists the ping first.
  fenster.zeige_ereignis(1, e::Statistik{"direkt", 42, 30.2});
  EXPECT_EQ(fenster.stand(), QString::fromUtf8("direkt · 30 fps · 42 ms"));
  // No picture has been put on the stage here; the flag is true all the same.
  EXPECT_TRUE(fenster.hauptbild_da());
  // A rate of 0 and a missing ping leave out their pieces altogether, separators included, instead
  // of showing "0 fps".
  fenster.zeige_ereignis(1, e::Statistik{"Relay", std::nullopt, 0});
  EXPECT_EQ(fenster.stand(), "Relay");
  fenster.zeige_ereignis(1, e::Statistik{"direkt", std::nullopt, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(fenster.stand(), QString::fromUtf8("direkt · 9223372036854775807 fps"));
}

TEST(Anzeige, fps_gerundet_und_begrenzt) {
  const double unendlich = std::numeric_limits<double>::infinity();
  struct Fall {
    double fps;
    const char* text;
  };
  // 2.5 becomes 3 and -2.5 becomes -3, which rounding to even would turn into 2 and -2. The
  // literal 9223372036854775807.0 has no exact double and becomes 2^63, one past the largest
  // 64-bit value, so it has to be clamped before any conversion to an integer.
  for (const Fall& f : {Fall{29.5, "30 fps"}, Fall{0.4, "0 fps"}, Fall{2.5, "3 fps"}, Fall{-2.5, "-3 fps"},
                        Fall{std::nan(""), "0 fps"}, Fall{unendlich, "9223372036854775807 fps"},
                        Fall{1e300, "9223372036854775807 fps"}, Fall{9223372036854775807.0, "9223372036854775807 fps"},
                        Fall{-unendlich, "-9223372036854775808 fps"}, Fall{-1e19, "-9223372036854775808 fps"}}) {
    EXPECT_EQ(fps_stueck(f.fps), f.text) << f.fps;
  }
}

TEST(Anzeige, ordnername_mit_platzhaltern_bleibt_wie_er_ist) {
  kivra_ordner::Ordnerstand s;
  s.dateien = 12;
  for (const char* name : {"Fotos %2", "%1", "%2", "%1%2 %3", "100%"}) {
    s.ordnername = name;
    // The expected text is built with a single replace, which does not look again at what it
    // inserted. Filling in name and count with chained arg() calls would fail here: "Fotos %2"
    // would take the count and read "Fotos 12".
    EXPECT_EQ(ordner_zeile(s), QString::fromUtf8("Ordner «%1»: 12 Dateien").replace("%1", QString::fromUtf8(name)))
        << name;
  }
}

// The name field holds what a name may have on the wire, cut before a character that would not fit.
TEST_F(Schale, name_hoechstens_256_bytes_an_einer_zeichengrenze) {
  struct Fall {
    std::string name;
    size_t bytes;
  };
  // In UTF-8 the first takes two bytes and the second four, so the limit can fall inside either.
  const std::string ae = "\u00e4", welt = "\U0001F30D";
  auto mal = [](const std::string& t, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += t;
    return s;
  };
  // With one leading byte, 127 two-byte characters reach 255 and the next would end at 257. With
  // "ab", 63 four-byte characters reach 254 and the next would end at 258; with "abc" the same 63
  // reach 255.
  for (const Fall& f : {
           Fall{std::string(300, 'a'), 256},
           Fall{mal(ae, 150), 256},
           Fall{"a" + mal(ae, 150), 255},
           Fall{"ab" + mal(welt, 75), 254},
           Fall{"abc" + mal(welt, 75), 255},
           Fall{std::string(256, 'a'), 256},
           Fall{mal(ae, 10), 20},
       }) {
    fenster.set_dein_name(QString::fromUtf8(f.name));
    const QByteArray gesetzt = fenster.dein_name().toUtf8();
    EXPECT_EQ(static_cast<size_t>(gesetzt.size()), f.bytes) << f.name;
    EXPECT_EQ(gesetzt.toStdString(), f.name.substr(0, f.bytes));
    // A character cut in half would decode to the replacement character and encode to different
    // bytes, so the round trip would not match.
    EXPECT_EQ(QString::fromUtf8(gesetzt).toUtf8(), gesetzt) << "valid UTF-8";
  }
  // Typing on at the limit: the kept name is the same, and the field still hears of the cut.
  fenster.set_dein_name(QString(256, 'a'));
  QSignalSpy geaendert(&fenster, &Fenster::dein_name_geaendert);
  fenster.set_dein_name(QString(257, 'a'));
  EXPECT_EQ(geaendert.count(), 1);
  EXPECT_EQ(fenster.dein_name(), QString(256, 'a'));
  // The same name again, this time with nothing to cut, sends no signal: the count stays at 1.
  fenster.set_dein_name(QString(256, 'a'));
  EXPECT_EQ(geaendert.count(), 1);
}

TEST_F(Schale, zurueck_zum_start_behaelt_die_leiste_und_die_eingaben) {
  setze_sitzung(fenster, 1);
  fenster.set_phase(Phase::Schaut);
  fenster.set_leiste_sichtbar(false);
  fenster.set_einladung_eingabe("kivra1:abc");
  fenster.set_kopiert(true);
  fenster.set_hinweis_text("x");
  // Created after the setters, so it counts just the size request that comes from going back.
  QSignalSpy groesse(&fenster, &Fenster::groesse_setzen);
  fenster.zurueck_zum_start("weg");
  EXPECT_FALSE(fenster.leiste_sichtbar());
  EXPECT_EQ(fenster.einladung_eingabe(), "kivra1:abc");
  EXPECT_FALSE(fenster.kopiert());
  EXPECT_EQ(fenster.hinweis_text(), "");
  EXPECT_EQ(fenster.meldung(), "weg");
  // Stops the test here if the signal is missing, since at(0) below needs an entry.
  ASSERT_EQ(groesse.count(), 1);
  EXPECT_EQ(groesse.at(0).at(0).toDouble(), 520);
  EXPECT_EQ(groesse.at(0).at(1).toDouble(), 680);
}

TEST_F(Schale, takt_holt_das_hauptbild_nur_beim_zuschauen_und_ohne_kopie) {
  auto buehne = kivra_win::neue_buehne();
  setze_sitzung(fenster, 1, buehne);
  auto b = bild(4, 2, 200);
  lege_ab(buehne->bildschirm, b);
  fenster.set_phase(Phase::Teilt);
  fenster.set_leiste_sichtbar(false);
  fenster.takt();
  EXPECT_TRUE(fenster.hauptbild().isNull());
  EXPECT_FALSE(fenster.leiste_sichtbar());  // not touched outside the viewer

  fenster.set_phase(Phase::Schaut);
  QSignalSpy neu(&fenster, &Fenster::hauptbild_geaendert);
  // The picture was laid down before the tick in Teilt. That it arrives now shows that the earlier
  // tick did not use up the counter.
  fenster.takt();
  ASSERT_EQ(neu.count(), 1);
  EXPECT_TRUE(fenster.hauptbild_da());
  EXPECT_EQ(fenster.hauptbild().size(), QSize(4, 2));
  // The window's image reads the stage's own bytes.
  EXPECT_EQ(fenster.hauptbild().constBits(), b->pixel.data());
  EXPECT_EQ(QColor(fenster.hauptbild().pixel(1, 1)).red(), 200);
  fenster.takt();
  EXPECT_EQ(neu.count(), 1);  // unchanged counter: no new picture
  // The image keeps the picture alive after the stage has dropped it.
  lege_ab(buehne->bildschirm, bild(2, 2, 10));
  // The stage has moved on to another picture and this drops the test's own reference, so the
  // window's image is what still owns the bytes. Pixel (3, 1) is the last of the 4 × 2 picture.
  b.reset();
  EXPECT_EQ(QColor(fenster.hauptbild().pixel(3, 1)).red(), 200);
  // Reports whether a new picture was taken: true for the one laid down above, false on the next
  // call because the counter has not moved since.
  EXPECT_TRUE(fenster.nimm_hauptbild());
  EXPECT_EQ(fenster.hauptbild().size(), QSize(2, 2));
  EXPECT_FALSE(fenster.nimm_hauptbild());
}

TEST_F(Schale, takt_leiste_drei_sekunden_und_kopiert_zwei) {
  setze_sitzung(fenster, 1);
  fenster.set_phase(Phase::Schaut);
  auto& z = fenster.zustand();
  // 100 ms short of the limit, which is the time the tick has to run before the bar would rightly
  // hide.
  z.letzte_bewegung = Uhr::now() - 2900ms;
  fenster.takt();
  EXPECT_TRUE(fenster.leiste_sichtbar());
  // Exactly at the limit: time can only add to the 3000 ms before the tick looks, so the bar must
  // go.
  z.letzte_bewegung = Uhr::now() - 3000ms;
  QSignalSpy leiste(&fenster, &Fenster::leiste_sichtbar_geaendert);
  fenster.takt();
  fenster.takt();
  EXPECT_FALSE(fenster.leiste_sichtbar());
  EXPECT_EQ(leiste.count(), 1);  // written once, when it changes
  // With no movement recorded, the tick leaves the hidden bar hidden.
  z.letzte_bewegung.reset();
  fenster.takt();
  EXPECT_FALSE(fenster.leiste_sichtbar());

  fenster.set_kopiert(true);
  z.kopiert_bis = Uhr::now() + 1h;
  fenster.takt();
  EXPECT_TRUE(fenster.kopiert());
  // A deadline equal to the present has passed by the next tick, which takes back the mark and
  // clears the deadline too.
  z.kopiert_bis = Uhr::now();
  fenster.takt();
  EXPECT_FALSE(fenster.kopiert());
  EXPECT_FALSE(z.kopiert_bis.has_value());
}

TEST_F(Schale, takt_kacheln_mit_erstem_bild_und_ohne_wenn_versteckt) {
  auto buehne = kivra_win::neue_buehne();
  setze_sitzung(fenster, 1, buehne);
  fenster.set_phase(Phase::Teilt);  // tiles are taken over in every phase
  fenster.set_flaeche_breite(1000);
  fenster.set_flaeche_hoehe(800);
  auto spur = std::make_shared<kivra_win::Bildspur>();
  {
    // The map of tiles has its own lock, separate from the one that guards the picture inside each
    // track.
    std::lock_guard l(buehne->kacheln_sperre);
    buehne->kacheln.emplace(uint16_t{5}, spur);
  }
  fenster.takt();
  EXPECT_EQ(fenster.kachel_modell().rowCount(), 0);  // no picture yet: its place stays empty
  lege_ab(*spur, bild(64, 48, 9));
  fenster.takt();
  ASSERT_EQ(fenster.kachel_modell().rowCount(), 1);
  const QVariantMap zeile = fenster.kachel_modell().zeilen().at(0);
  EXPECT_EQ(zeile.value("bild").value<QImage>().size(), QSize(64, 48));
  EXPECT_GT(zeile.value("breite").toDouble(), 0);
  kivra::gib_befehl(*buehne, kivra::Befehl::Kacheln);
  // A fresh picture is waiting, so the empty model below comes from the command and not from a
  // lack of pictures.
  lege_ab(*spur, bild(64, 48, 10));
  fenster.takt();
  EXPECT_EQ(fenster.kachel_modell().rowCount(), 0);
  kivra_win::entferne_kachel(*buehne, 5);
  fenster.takt();
  // Removing the track from the stage is not enough: the window keeps tile pictures of its own,
  // and the next tick has to let go of them.
  EXPECT_TRUE(fenster.zustand().kachelbilder.empty());
}

namespace {

// A session that ignores its stop signal for a while, as a hanging one does.
kivra_laufzeit::Aufgabe<void> haengt(std::shared_ptr<std::atomic<bool>> fertig, std::chrono::milliseconds dauer) {
  // Blocks the worker thread instead of suspending the coroutine, so a cancellation finds no point
  // at which to take hold. The flag is set after the sleep and therefore proves that the body ran
  // to its end.
  std::this_thread::sleep_for(dauer);
  fertig->store(true);
  co_return;
}

// Gives the window a meeting with a real runtime of one worker and a running task. The returned
// flag is shared with the coroutine, so it stays valid however long either side keeps it.
std::shared_ptr<std::atomic<bool>> starte_haengende_sitzung(Fenster& fenster, uint64_t nummer,
                                                            std::chrono::milliseconds dauer) {
  auto fertig = std::make_shared<std::atomic<bool>>(false);
  auto lz = kivra_laufzeit::Laufzeit::baue(1, "test");
  EXPECT_TRUE(lz.has_value());
  Sitzungsgriff g;
  g.laufzeit = *lz;
  g.aufgabe = g.laufzeit->starte(haengt(fertig, dauer));
  g.buehne = kivra_win::neue_buehne();
  g.nummer = nummer;
  fenster.sitzungszustand().sitzung = std::move(g);
  return fertig;
}

}  // namespace

// The first session takes 1500 ms and the second 100 ms, so an exit that waited just for the
// current meeting would return with `erste` still false.
TEST_F(Schale, beenden_wartet_auf_jeden_abbau) {
  // The first meeting is left and torn down in the background; the second is running at exit.
  auto erste = starte_haengende_sitzung(fenster, 1, 1500ms);
  fenster.zurueck_zum_start("");
  // One teardown still counted right after the call shows that going back to the start did not
  // wait for it.
  EXPECT_EQ(fenster.laufende_abbauten(), 1u);
  auto zweite = starte_haengende_sitzung(fenster, 2, 100ms);
  fenster.schliesse_sitzungen();
  EXPECT_TRUE(erste->load());
  EXPECT_TRUE(zweite->load());
  EXPECT_EQ(fenster.laufende_abbauten(), 0u);
  EXPECT_FALSE(fenster.sitzungszustand().sitzung.has_value());
}

TEST(Anzeige, hauptbild_zeigt_das_bild_des_fensters) {
  Fenster fenster;
  Hauptbild element;
  element.set_quelle(&fenster);
  auto b = bild(8, 4, 50);
  // The item must show the window's image without copying it, hence the comparison of addresses,
  // and take its implicit width from the picture. An empty image later has to clear the item as
  // well.
  fenster.set_hauptbild(als_bild(b));
  EXPECT_EQ(element.bild().constBits(), b->pixel.data());
  EXPECT_EQ(element.implicitWidth(), 8);
  fenster.set_hauptbild(QImage());
  EXPECT_TRUE(element.bild().isNull());
}

TEST(Uebersetzung, qts_eigene_texte_im_ordnerdialog_sind_deutsch) {
  QTranslator uebersetzer;
  // Loading must also install the translator, because translate() asks installed ones only.
  ASSERT_TRUE(kivra_fenster::lade_qt_uebersetzung(uebersetzer));
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QString::fromUtf8("Suchen in:"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8("Abbrechen"));
  // translate() returns the source text when it finds no entry, so any difference proves that one
  // exists, without fixing its wording.
  EXPECT_NE(QCoreApplication::translate("QFileDialog", "&Choose"), QString::fromUtf8("&Choose"));
  QCoreApplication::removeTranslator(&uebersetzer);
}

int main(int argc, char** argv) {
  // Has to come before the application object, which picks its platform plugin when constructed.
  // With "offscreen" the tests need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
