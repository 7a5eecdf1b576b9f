#pragma once
// The window's backend: one object that holds what the screens show and what the shell keeps
// (the running meeting, the teardowns of ended ones, the timer's marks). The screens bind to its
// properties and call its invokables; only the user's inputs are written from QML.
// Lives on the UI thread only; other threads post to it with QMetaObject::invokeMethod.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <QAbstractListModel>
#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <kivra/sitzung.hpp>
#include <kivra_laufzeit/kanal.hpp>
#include <kivra_laufzeit/laufzeit.hpp>
#include <kivra_laufzeit/stoppsignal.hpp>
#include <kivra_net/ticket.hpp>
#include <kivra_win/buehne.hpp>

#include "zeilenausgabe.hpp"

namespace kivra_fenster {

using Uhr = std::chrono::steady_clock;

// A list model whose rows are updated in place: a row that did not change keeps its delegate,
// so a tile being dragged is not torn down by the next picture or drag step.
class Zeilenmodell : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ rowCount NOTIFY count_geaendert)
 public:
  explicit Zeilenmodell(QStringList rollen, QObject* eltern = nullptr);
  int rowCount(const QModelIndex& eltern = {}) const override;
  QVariant data(const QModelIndex& index, int rolle) const override;
  QHash<int, QByteArray> roleNames() const override;
  void setze(const QList<QVariantMap>& zeilen);
  const QList<QVariantMap>& zeilen() const { return zeilen_; }
 Q_SIGNALS:
  void count_geaendert();

 private:
  QStringList rollen_;
  QList<QVariantMap> zeilen_;
};

// The running meeting: what teardown needs and what the window reaches it through.
struct Sitzungsgriff {
  std::shared_ptr<kivra_laufzeit::Laufzeit> laufzeit;
  kivra_laufzeit::Griff<void> aufgabe;
  kivra_laufzeit::Stoppsignal stoppsignal;
  std::shared_ptr<kivra_win::Buehne> buehne;
  kivra_laufzeit::Wache<kivra_ordner::Ordnerwahl> ordnerwahl;
  uint64_t nummer = 0;
};

// The meeting's state besides the window's properties; reset when the meeting ends.
struct Sitzungszustand {
  std::optional<Sitzungsgriff> sitzung;
  uint64_t zaehler = 0;  // numbers the meetings, so events of an ended one are told apart
  QString standtext;
  std::optional<int32_t> ping_ms;
  double fps = 0;
  std::optional<std::pair<float, float>> bildmass;
};

// The timer's marks and the tiles' newest pictures; reset when the meeting ends.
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

class Fenster : public QObject {
  Q_OBJECT
  Q_PROPERTY(Phase phase READ phase NOTIFY phase_geaendert)
  // The user's inputs: the start screen writes them.
  Q_PROPERTY(QString dein_name READ dein_name WRITE set_dein_name NOTIFY dein_name_geaendert)
  Q_PROPERTY(bool mit_kamera READ mit_kamera WRITE set_mit_kamera NOTIFY mit_kamera_geaendert)
  Q_PROPERTY(bool mit_mikro READ mit_mikro WRITE set_mit_mikro NOTIFY mit_mikro_geaendert)
  Q_PROPERTY(
      QString einladung_eingabe READ einladung_eingabe WRITE set_einladung_eingabe NOTIFY einladung_eingabe_geaendert)
  // What the shell shows.
  Q_PROPERTY(QString meldung READ meldung NOTIFY meldung_geaendert)
  Q_PROPERTY(bool einladung_gueltig READ einladung_gueltig NOTIFY einladung_gueltig_geaendert)
  Q_PROPERTY(QString einladung_text READ einladung_text NOTIFY einladung_text_geaendert)
  Q_PROPERTY(bool kopiert READ kopiert NOTIFY kopiert_geaendert)
  Q_PROPERTY(QImage hauptbild READ hauptbild NOTIFY hauptbild_geaendert)
  Q_PROPERTY(bool hauptbild_da READ hauptbild_da NOTIFY hauptbild_da_geaendert)
  Q_PROPERTY(QString gastgeber READ gastgeber NOTIFY gastgeber_geaendert)
  Q_PROPERTY(QString stand READ stand NOTIFY stand_geaendert)
  Q_PROPERTY(QString hinweis_text READ hinweis_text NOTIFY hinweis_text_geaendert)
  Q_PROPERTY(bool kamera_an READ kamera_an NOTIFY kamera_an_geaendert)
  Q_PROPERTY(bool mikro_an READ mikro_an NOTIFY mikro_an_geaendert)
  Q_PROPERTY(bool leiste_sichtbar READ leiste_sichtbar NOTIFY leiste_sichtbar_geaendert)
  Q_PROPERTY(bool ordner_aktiv READ ordner_aktiv NOTIFY ordner_aktiv_geaendert)
  Q_PROPERTY(QString ordner_stand READ ordner_stand NOTIFY ordner_stand_geaendert)
  Q_PROPERTY(QObject* personen READ personen CONSTANT)
  Q_PROPERTY(QObject* kachelliste READ kachelliste CONSTANT)

 public:
  // Which screen the window shows.
  enum class Phase { Start, Oeffnet, Verbinde, Teilt, Schaut };
  Q_ENUM(Phase)
  // A guest's state as the host rates it ("a jour", "hinkt", "still"); Verbindet before the
  // first rating. The guest list's rows carry it as "status".
  enum class Status { Verbindet, AJour, Hinkt, Still };
  Q_ENUM(Status)

  explicit Fenster(QObject* eltern = nullptr);
  // Joins the teardowns still running; a running meeting is ended by schliesse_sitzungen first.
  ~Fenster() override;

  Phase phase() const { return phase_; }
  void set_phase(Phase v) {
    if (phase_ == v) return;
    phase_ = v;
    Q_EMIT phase_geaendert();
  }
  const QString& dein_name() const { return dein_name_; }
  // Cut to the bytes a name may have on the wire; the field learns of a cut even when the kept
  // name is the one it had, so typing past the end shows nothing more.
  void set_dein_name(const QString& v);
  bool mit_kamera() const { return mit_kamera_; }
  void set_mit_kamera(bool v) {
    if (mit_kamera_ == v) return;
    mit_kamera_ = v;
    Q_EMIT mit_kamera_geaendert();
  }
  bool mit_mikro() const { return mit_mikro_; }
  void set_mit_mikro(bool v) {
    if (mit_mikro_ == v) return;
    mit_mikro_ = v;
    Q_EMIT mit_mikro_geaendert();
  }
  const QString& meldung() const { return meldung_; }
  void set_meldung(const QString& v) {
    if (meldung_ == v) return;
    meldung_ = v;
    Q_EMIT meldung_geaendert();
  }
  const QString& einladung_eingabe() const { return einladung_eingabe_; }
  void set_einladung_eingabe(const QString& v) {
    if (einladung_eingabe_ == v) return;
    einladung_eingabe_ = v;
    Q_EMIT einladung_eingabe_geaendert();
  }
  bool einladung_gueltig() const { return einladung_gueltig_; }
  void set_einladung_gueltig(bool v) {
    if (einladung_gueltig_ == v) return;
    einladung_gueltig_ = v;
    Q_EMIT einladung_gueltig_geaendert();
  }
  const QString& einladung_text() const { return einladung_text_; }
  void set_einladung_text(const QString& v) {
    if (einladung_text_ == v) return;
    einladung_text_ = v;
    Q_EMIT einladung_text_geaendert();
  }
  bool kopiert() const { return kopiert_; }
  void set_kopiert(bool v) {
    if (kopiert_ == v) return;
    kopiert_ = v;
    Q_EMIT kopiert_geaendert();
  }
  const QImage& hauptbild() const { return hauptbild_; }
  void set_hauptbild(const QImage& v) {
    hauptbild_ = v;
    Q_EMIT hauptbild_geaendert();
  }
  bool hauptbild_da() const { return hauptbild_da_; }
  void set_hauptbild_da(bool v) {
    if (hauptbild_da_ == v) return;
    hauptbild_da_ = v;
    Q_EMIT hauptbild_da_geaendert();
  }
  double flaeche_breite() const { return flaeche_breite_; }
  void set_flaeche_breite(double v) { flaeche_breite_ = v; }
  double flaeche_hoehe() const { return flaeche_hoehe_; }
  void set_flaeche_hoehe(double v) { flaeche_hoehe_ = v; }
  const QString& gastgeber() const { return gastgeber_; }
  void set_gastgeber(const QString& v) {
    if (gastgeber_ == v) return;
    gastgeber_ = v;
    Q_EMIT gastgeber_geaendert();
  }
  const QString& stand() const { return stand_; }
  void set_stand(const QString& v) {
    if (stand_ == v) return;
    stand_ = v;
    Q_EMIT stand_geaendert();
  }
  const QString& hinweis_text() const { return hinweis_text_; }
  void set_hinweis_text(const QString& v) {
    if (hinweis_text_ == v) return;
    hinweis_text_ = v;
    Q_EMIT hinweis_text_geaendert();
  }
  bool kamera_an() const { return kamera_an_; }
  void set_kamera_an(bool v) {
    if (kamera_an_ == v) return;
    kamera_an_ = v;
    Q_EMIT kamera_an_geaendert();
  }
  bool mikro_an() const { return mikro_an_; }
  void set_mikro_an(bool v) {
    if (mikro_an_ == v) return;
    mikro_an_ = v;
    Q_EMIT mikro_an_geaendert();
  }
  bool leiste_sichtbar() const { return leiste_sichtbar_; }
  void set_leiste_sichtbar(bool v) {
    if (leiste_sichtbar_ == v) return;
    leiste_sichtbar_ = v;
    Q_EMIT leiste_sichtbar_geaendert();
  }
  bool ordner_aktiv() const { return ordner_aktiv_; }
  void set_ordner_aktiv(bool v) {
    if (ordner_aktiv_ == v) return;
    ordner_aktiv_ = v;
    Q_EMIT ordner_aktiv_geaendert();
  }
  const QString& ordner_stand() const { return ordner_stand_; }
  void set_ordner_stand(const QString& v) {
    if (ordner_stand_ == v) return;
    ordner_stand_ = v;
    Q_EMIT ordner_stand_geaendert();
  }

  QObject* personen() { return &personen_; }
  QObject* kachelliste() { return &kachelliste_; }
  Zeilenmodell& personen_modell() { return personen_; }
  Zeilenmodell& kachel_modell() { return kachelliste_; }

  // Asks the window to take this logical size (the window reports back through melde_flaeche).
  void setze_groesse(double breite, double hoehe) { Q_EMIT groesse_setzen(breite, hoehe); }

  // What the screens' buttons and keys do (sitzungen.cpp starts and ends, schale.cpp the rest).
  Q_INVOKABLE void bildschirm_teilen();
  Q_INVOKABLE void beitreten();
  Q_INVOKABLE void verlassen();
  Q_INVOKABLE void einladung_geaendert(const QString& text);
  Q_INVOKABLE void einfuegen();
  Q_INVOKABLE void kopieren();
  Q_INVOKABLE void ordner_umschalten();
  Q_INVOKABLE void mikro_umschalten();
  Q_INVOKABLE void kamera_umschalten();
  Q_INVOKABLE void kacheln_umschalten();
  Q_INVOKABLE void maus_bewegt();
  Q_INVOKABLE void kacheln_verschieben(double dx, double dy);
  // The window's logical size, which the tiles are laid out in.
  Q_INVOKABLE void melde_flaeche(double breite, double hoehe);

  // One tick of the 16 ms window timer.
  void takt();
  // Takes a new picture of the host's screen into the window while watching; true if one came.
  // Run by the tick and whenever the stage reports a new picture.
  bool nimm_hauptbild();
  void zurueck_zum_start(const QString& meldung);
  // An event of meeting `nummer`; one of an ended meeting changes nothing.
  void zeige_ereignis(uint64_t nummer, kivra::Sitzungsereignis ereignis);
  // At program exit: tears the running meeting down and waits for every teardown.
  void schliesse_sitzungen();
  // Joins every teardown thread started so far (ended meetings included).
  void warte_auf_abbau();
  // Teardowns not yet finished.
  size_t laufende_abbauten() const;

  Sitzungszustand& sitzungszustand() { return sitzung_; }
  FensterZustand& zustand() { return zustand_; }
  // Where the meetings' console lines go (standard output); none drops them.
  void setze_ausgabe(std::shared_ptr<Zeilenausgabe> ausgabe) { ausgabe_ = std::move(ausgabe); }

 Q_SIGNALS:
  void phase_geaendert();
  void dein_name_geaendert();
  void mit_kamera_geaendert();
  void mit_mikro_geaendert();
  void meldung_geaendert();
  void einladung_eingabe_geaendert();
  void einladung_gueltig_geaendert();
  void einladung_text_geaendert();
  void kopiert_geaendert();
  void hauptbild_geaendert();
  void hauptbild_da_geaendert();
  void gastgeber_geaendert();
  void stand_geaendert();
  void hinweis_text_geaendert();
  void kamera_an_geaendert();
  void mikro_an_geaendert();
  void leiste_sichtbar_geaendert();
  void ordner_aktiv_geaendert();
  void ordner_stand_geaendert();
  void groesse_setzen(double breite, double hoehe);

 private:
  bool darf_starten() const;
  void starte(std::optional<kivra_net::Ticket> ticket);
  std::optional<Sitzungsgriff> nimm_sitzung();
  // Ends the meeting on a thread of its own, kept until it is joined.
  void starte_hintergrund(Sitzungsgriff griff);
  QString stand_zeile(bool mit_fps) const;
  void passe_an_bild();
  void setze_kacheln(kivra_win::Buehne& buehne, const std::vector<uint16_t>& ids);
  void gib_befehl(kivra::Befehl befehl);

  Phase phase_{Phase::Start};
  QString dein_name_;
  bool mit_kamera_{false};
  bool mit_mikro_{false};
  QString meldung_;
  QString einladung_eingabe_;
  bool einladung_gueltig_{false};
  QString einladung_text_;
  bool kopiert_{false};
  QImage hauptbild_;
  bool hauptbild_da_{false};
  double flaeche_breite_{0};
  double flaeche_hoehe_{0};
  QString gastgeber_;
  QString stand_;
  QString hinweis_text_;
  bool kamera_an_{false};
  bool mikro_an_{false};
  bool leiste_sichtbar_{true};
  bool ordner_aktiv_{false};
  QString ordner_stand_;
  Zeilenmodell personen_;
  Zeilenmodell kachelliste_;

  Sitzungszustand sitzung_;
  FensterZustand zustand_;
  // Teardown threads of ended meetings: kept, not detached, so none outlives the window.
  struct Abbau {
    std::thread faden;
    std::shared_ptr<std::atomic<bool>> fertig;
  };
  std::vector<Abbau> abbauten_;
  // The folder dialog is open (it runs an event loop of its own).
  bool ordnerdialog_offen_{false};
  std::shared_ptr<Zeilenausgabe> ausgabe_;
};

// The host's rating of a guest as the window's enum.
Fenster::Status status_aus(const std::optional<std::string>& wort);

}  // namespace kivra_fenster
