#pragma once
// Paints one picture (the host's screen or a camera tile) into its item, fitted "contain" or "cover".
// A tile's rounded corners are painted here: Qt Quick 6.4 has no shader-free rounded clip of a
// child, so the picture itself is filled into the rounded shape.

#include <algorithm>

#include <QBrush>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QTransform>

#include "fenster.hpp"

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
    // The picture as a brush filling the rounded shape where the picture lies: smooth edges,
    // nothing outside the corners, and a fitted ("contain") picture is not repeated in its bars.
    QBrush pinsel(bild_);
    pinsel.setTransform(QTransform::fromTranslate(ziel.x(), ziel.y())
                            .scale(ziel.width() / bild_.width(), ziel.height() / bild_.height()));
    QPainterPath rund;
    rund.addRoundedRect(boundingRect(), eckenradius_, eckenradius_);
    QPainterPath bildflaeche;
    bildflaeche.addRect(ziel);
    maler->setRenderHint(QPainter::Antialiasing);
    maler->setPen(Qt::NoPen);
    maler->setBrush(pinsel);
    maler->drawPath(fuellen_ ? rund : rund.intersected(bildflaeche));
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

// The host's screen: the window's `hauptbild` as a texture of the scene graph, fitted "contain",
// black bars left to the page. The picture is read from the window object in C++, so no QML
// binding carries it and nothing is painted in between.
class Hauptbild : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QObject* quelle READ quelle WRITE set_quelle NOTIFY quelle_geaendert)
 public:
  explicit Hauptbild(QQuickItem* eltern = nullptr) : QQuickItem(eltern) { setFlag(ItemHasContents, true); }
  QObject* quelle() const { return quelle_.data(); }
  void set_quelle(QObject* q) {
    if (quelle_ == q) return;
    if (quelle_) disconnect(quelle_, nullptr, this, nullptr);
    quelle_ = qobject_cast<Fenster*>(q);
    if (quelle_) connect(quelle_, &Fenster::hauptbild_geaendert, this, &Hauptbild::bild_neu);
    bild_neu();
    Q_EMIT quelle_geaendert();
  }
  // The picture the next frame shows (for tests).
  const QImage& bild() const { return bild_; }

 Q_SIGNALS:
  void quelle_geaendert();

 protected:
  QSGNode* updatePaintNode(QSGNode* alt, UpdatePaintNodeData*) override {
    auto* knoten = static_cast<QSGImageNode*>(alt);
    if (bild_.isNull() || width() <= 0 || height() <= 0) {
      delete knoten;
      neu_ = true;
      return nullptr;
    }
    if (!knoten) {
      knoten = window()->createImageNode();
      knoten->setOwnsTexture(true);
      knoten->setFiltering(QSGTexture::Linear);
      neu_ = true;
    }
    if (neu_) {
      // The upload reads the stage's own bytes: the picture is not copied on this side.
      knoten->setTexture(window()->createTextureFromImage(bild_));
      neu_ = false;
    }
    knoten->setRect(Bildflaeche::zielrechteck(bild_.width(), bild_.height(), width(), height(), false));
    knoten->setSourceRect(QRectF(0, 0, bild_.width(), bild_.height()));
    return knoten;
  }

 private:
  void bild_neu() {
    bild_ = quelle_ ? quelle_->hauptbild() : QImage();
    setImplicitSize(bild_.width(), bild_.height());
    neu_ = true;
    update();
  }

  QPointer<Fenster> quelle_;
  QImage bild_;
  bool neu_ = true;
};

}  // namespace kivra_fenster
