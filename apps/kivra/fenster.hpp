#pragma once
// The window's backend: every property the screens bind to and the twelve callbacks they fire.
// Lives on the UI thread only; other threads post to it with QMetaObject::invokeMethod.

#include <array>
#include <functional>

#include <QAbstractListModel>
#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace kivra_fenster {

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

enum class Rueckruf {
  bildschirm_teilen,
  beitreten,
  verlassen,
  einladung_geaendert,
  einfuegen,
  kopieren,
  ordner_umschalten,
  mikro_umschalten,
  kamera_umschalten,
  kacheln_umschalten,
  maus_bewegt,
  kacheln_verschieben,
};

class Fenster : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phase READ phase WRITE set_phase NOTIFY phase_geaendert)
  Q_PROPERTY(QString dein_name READ dein_name WRITE set_dein_name NOTIFY dein_name_geaendert)
  Q_PROPERTY(bool mit_kamera READ mit_kamera WRITE set_mit_kamera NOTIFY mit_kamera_geaendert)
  Q_PROPERTY(bool mit_mikro READ mit_mikro WRITE set_mit_mikro NOTIFY mit_mikro_geaendert)
  Q_PROPERTY(QString meldung READ meldung WRITE set_meldung NOTIFY meldung_geaendert)
  Q_PROPERTY(QString einladung_eingabe READ einladung_eingabe WRITE set_einladung_eingabe NOTIFY einladung_eingabe_geaendert)
  Q_PROPERTY(bool einladung_gueltig READ einladung_gueltig WRITE set_einladung_gueltig NOTIFY einladung_gueltig_geaendert)
  Q_PROPERTY(QString einladung_text READ einladung_text WRITE set_einladung_text NOTIFY einladung_text_geaendert)
  Q_PROPERTY(bool kopiert READ kopiert WRITE set_kopiert NOTIFY kopiert_geaendert)
  Q_PROPERTY(QImage hauptbild READ hauptbild WRITE set_hauptbild NOTIFY hauptbild_geaendert)
  Q_PROPERTY(bool hauptbild_da READ hauptbild_da WRITE set_hauptbild_da NOTIFY hauptbild_da_geaendert)
  Q_PROPERTY(double flaeche_breite READ flaeche_breite WRITE set_flaeche_breite NOTIFY flaeche_breite_geaendert)
  Q_PROPERTY(double flaeche_hoehe READ flaeche_hoehe WRITE set_flaeche_hoehe NOTIFY flaeche_hoehe_geaendert)
  Q_PROPERTY(QString gastgeber READ gastgeber WRITE set_gastgeber NOTIFY gastgeber_geaendert)
  Q_PROPERTY(QString stand READ stand WRITE set_stand NOTIFY stand_geaendert)
  Q_PROPERTY(QString hinweis_text READ hinweis_text WRITE set_hinweis_text NOTIFY hinweis_text_geaendert)
  Q_PROPERTY(bool kamera_an READ kamera_an WRITE set_kamera_an NOTIFY kamera_an_geaendert)
  Q_PROPERTY(bool mikro_an READ mikro_an WRITE set_mikro_an NOTIFY mikro_an_geaendert)
  Q_PROPERTY(bool leiste_sichtbar READ leiste_sichtbar WRITE set_leiste_sichtbar NOTIFY leiste_sichtbar_geaendert)
  Q_PROPERTY(bool ordner_aktiv READ ordner_aktiv WRITE set_ordner_aktiv NOTIFY ordner_aktiv_geaendert)
  Q_PROPERTY(QString ordner_stand READ ordner_stand WRITE set_ordner_stand NOTIFY ordner_stand_geaendert)
  Q_PROPERTY(QObject* personen READ personen CONSTANT)
  Q_PROPERTY(QObject* kachelliste READ kachelliste CONSTANT)

 public:
  explicit Fenster(QObject* eltern = nullptr);

  const QString& phase() const { return phase_; }
  void set_phase(const QString& v) { if (phase_ == v) return; phase_ = v; Q_EMIT phase_geaendert(); }
  const QString& dein_name() const { return dein_name_; }
  void set_dein_name(const QString& v) { if (dein_name_ == v) return; dein_name_ = v; Q_EMIT dein_name_geaendert(); }
  bool mit_kamera() const { return mit_kamera_; }
  void set_mit_kamera(bool v) { if (mit_kamera_ == v) return; mit_kamera_ = v; Q_EMIT mit_kamera_geaendert(); }
  bool mit_mikro() const { return mit_mikro_; }
  void set_mit_mikro(bool v) { if (mit_mikro_ == v) return; mit_mikro_ = v; Q_EMIT mit_mikro_geaendert(); }
  const QString& meldung() const { return meldung_; }
  void set_meldung(const QString& v) { if (meldung_ == v) return; meldung_ = v; Q_EMIT meldung_geaendert(); }
  const QString& einladung_eingabe() const { return einladung_eingabe_; }
  void set_einladung_eingabe(const QString& v) { if (einladung_eingabe_ == v) return; einladung_eingabe_ = v; Q_EMIT einladung_eingabe_geaendert(); }
  bool einladung_gueltig() const { return einladung_gueltig_; }
  void set_einladung_gueltig(bool v) { if (einladung_gueltig_ == v) return; einladung_gueltig_ = v; Q_EMIT einladung_gueltig_geaendert(); }
  const QString& einladung_text() const { return einladung_text_; }
  void set_einladung_text(const QString& v) { if (einladung_text_ == v) return; einladung_text_ = v; Q_EMIT einladung_text_geaendert(); }
  bool kopiert() const { return kopiert_; }
  void set_kopiert(bool v) { if (kopiert_ == v) return; kopiert_ = v; Q_EMIT kopiert_geaendert(); }
  const QImage& hauptbild() const { return hauptbild_; }
  void set_hauptbild(const QImage& v) { hauptbild_ = v; Q_EMIT hauptbild_geaendert(); }
  bool hauptbild_da() const { return hauptbild_da_; }
  void set_hauptbild_da(bool v) { if (hauptbild_da_ == v) return; hauptbild_da_ = v; Q_EMIT hauptbild_da_geaendert(); }
  double flaeche_breite() const { return flaeche_breite_; }
  void set_flaeche_breite(double v) { if (flaeche_breite_ == v) return; flaeche_breite_ = v; Q_EMIT flaeche_breite_geaendert(); }
  double flaeche_hoehe() const { return flaeche_hoehe_; }
  void set_flaeche_hoehe(double v) { if (flaeche_hoehe_ == v) return; flaeche_hoehe_ = v; Q_EMIT flaeche_hoehe_geaendert(); }
  const QString& gastgeber() const { return gastgeber_; }
  void set_gastgeber(const QString& v) { if (gastgeber_ == v) return; gastgeber_ = v; Q_EMIT gastgeber_geaendert(); }
  const QString& stand() const { return stand_; }
  void set_stand(const QString& v) { if (stand_ == v) return; stand_ = v; Q_EMIT stand_geaendert(); }
  const QString& hinweis_text() const { return hinweis_text_; }
  void set_hinweis_text(const QString& v) { if (hinweis_text_ == v) return; hinweis_text_ = v; Q_EMIT hinweis_text_geaendert(); }
  bool kamera_an() const { return kamera_an_; }
  void set_kamera_an(bool v) { if (kamera_an_ == v) return; kamera_an_ = v; Q_EMIT kamera_an_geaendert(); }
  bool mikro_an() const { return mikro_an_; }
  void set_mikro_an(bool v) { if (mikro_an_ == v) return; mikro_an_ = v; Q_EMIT mikro_an_geaendert(); }
  bool leiste_sichtbar() const { return leiste_sichtbar_; }
  void set_leiste_sichtbar(bool v) { if (leiste_sichtbar_ == v) return; leiste_sichtbar_ = v; Q_EMIT leiste_sichtbar_geaendert(); }
  bool ordner_aktiv() const { return ordner_aktiv_; }
  void set_ordner_aktiv(bool v) { if (ordner_aktiv_ == v) return; ordner_aktiv_ = v; Q_EMIT ordner_aktiv_geaendert(); }
  const QString& ordner_stand() const { return ordner_stand_; }
  void set_ordner_stand(const QString& v) { if (ordner_stand_ == v) return; ordner_stand_ = v; Q_EMIT ordner_stand_geaendert(); }

  QObject* personen() { return &personen_; }
  QObject* kachelliste() { return &kachelliste_; }
  Zeilenmodell& personen_modell() { return personen_; }
  Zeilenmodell& kachel_modell() { return kachelliste_; }

  // A later registration replaces the earlier handler; a callback without one does nothing.
  void bei(Rueckruf r, std::function<void()> f) { ohne_werte_[static_cast<size_t>(r)] = std::move(f); }
  void bei_einladung_geaendert(std::function<void(const QString&)> f) { bei_text_ = std::move(f); }
  void bei_kacheln_verschieben(std::function<void(double, double)> f) { bei_verschieben_ = std::move(f); }

  // Asks the window to take this logical size (the screens follow through flaeche_*).
  void setze_groesse(double breite, double hoehe) { Q_EMIT groesse_setzen(breite, hoehe); }

  Q_INVOKABLE void bildschirm_teilen() { rufe(Rueckruf::bildschirm_teilen); }
  Q_INVOKABLE void beitreten() { rufe(Rueckruf::beitreten); }
  Q_INVOKABLE void verlassen() { rufe(Rueckruf::verlassen); }
  Q_INVOKABLE void einladung_geaendert(const QString& text) {
    if (bei_text_) bei_text_(text);
  }
  Q_INVOKABLE void einfuegen() { rufe(Rueckruf::einfuegen); }
  Q_INVOKABLE void kopieren() { rufe(Rueckruf::kopieren); }
  Q_INVOKABLE void ordner_umschalten() { rufe(Rueckruf::ordner_umschalten); }
  Q_INVOKABLE void mikro_umschalten() { rufe(Rueckruf::mikro_umschalten); }
  Q_INVOKABLE void kamera_umschalten() { rufe(Rueckruf::kamera_umschalten); }
  Q_INVOKABLE void kacheln_umschalten() { rufe(Rueckruf::kacheln_umschalten); }
  Q_INVOKABLE void maus_bewegt() { rufe(Rueckruf::maus_bewegt); }
  Q_INVOKABLE void kacheln_verschieben(double dx, double dy) {
    if (bei_verschieben_) bei_verschieben_(dx, dy);
  }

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
  void flaeche_breite_geaendert();
  void flaeche_hoehe_geaendert();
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
  void rufe(Rueckruf r) {
    auto& f = ohne_werte_[static_cast<size_t>(r)];
    if (f) f();
  }

  QString phase_{QStringLiteral("start")};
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
  std::array<std::function<void()>, 12> ohne_werte_;
  std::function<void(const QString&)> bei_text_;
  std::function<void(double, double)> bei_verschieben_;
};

}  // namespace kivra_fenster
