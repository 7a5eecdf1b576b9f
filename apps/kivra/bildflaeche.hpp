#pragma once
// Paints one picture (the host's screen or a camera tile) into its item, fitted "contain" or "cover".
// A tile's rounded corners are painted here: Qt Quick 6.4 has no shader-free rounded clip of a
// child, so the picture itself is filled into the rounded shape.

#include <algorithm>

#include <QBrush>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QTransform>

namespace kivra_fenster {

class Bildflaeche : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QImage bild READ bild WRITE set_bild NOTIFY bild_geaendert)
  Q_PROPERTY(bool fuellen READ fuellen WRITE set_fuellen NOTIFY fuellen_geaendert)
  Q_PROPERTY(double eckenradius READ eckenradius WRITE set_eckenradius NOTIFY eckenradius_geaendert)
 public:
  explicit Bildflaeche(QQuickItem* eltern = nullptr) : QQuickPaintedItem(eltern) { setAntialiasing(true); }
  const QImage& bild() const { return bild_; }
  void set_bild(const QImage& b) {
    bild_ = b;
    // The picture's natural size is the item's preferred size.
    setImplicitSize(b.width(), b.height());
    Q_EMIT bild_geaendert();
    update();
  }
  bool fuellen() const { return fuellen_; }
  void set_fuellen(bool f) {
    if (fuellen_ == f) return;
    fuellen_ = f;
    Q_EMIT fuellen_geaendert();
    update();
  }
  double eckenradius() const { return eckenradius_; }
  void set_eckenradius(double r) {
    if (eckenradius_ == r) return;
    eckenradius_ = r;
    Q_EMIT eckenradius_geaendert();
    update();
  }
  // Where the picture lands in an item of breite × hoehe: scaled uniformly, centred; "cover"
  // fills the item and overhangs on two sides, "contain" fits inside it.
  static QRectF zielrechteck(double bx, double by, double breite, double hoehe, bool fuellen) {
    const double s = fuellen ? std::max(breite / bx, hoehe / by) : std::min(breite / bx, hoehe / by);
    return QRectF((breite - bx * s) / 2, (hoehe - by * s) / 2, bx * s, by * s);
  }
  void paint(QPainter* maler) override {
    if (bild_.isNull() || width() <= 0 || height() <= 0) return;
    const QRectF ziel = zielrechteck(bild_.width(), bild_.height(), width(), height(), fuellen_);
    maler->setRenderHint(QPainter::SmoothPixmapTransform);
    if (eckenradius_ <= 0) {
      maler->setClipRect(boundingRect());
      maler->drawImage(ziel, bild_);
      return;
    }
    // The picture as a brush filling the rounded shape: smooth edges, nothing outside the corners.
    QBrush pinsel(bild_);
    pinsel.setTransform(QTransform::fromTranslate(ziel.x(), ziel.y())
                            .scale(ziel.width() / bild_.width(), ziel.height() / bild_.height()));
    maler->setRenderHint(QPainter::Antialiasing);
    maler->setPen(Qt::NoPen);
    maler->setBrush(pinsel);
    maler->drawRoundedRect(boundingRect(), eckenradius_, eckenradius_);
  }
 Q_SIGNALS:
  void bild_geaendert();
  void fuellen_geaendert();
  void eckenradius_geaendert();

 private:
  QImage bild_;
  bool fuellen_ = false;
  double eckenradius_ = 0;
};

}  // namespace kivra_fenster
