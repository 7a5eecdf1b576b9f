#pragma once
// Paints one picture (the host's screen or a camera tile) into its item, fitted "contain" or "cover".

#include <QImage>
#include <QPainter>
#include <QQuickPaintedItem>

namespace kivra_fenster {

class Bildflaeche : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QImage bild READ bild WRITE set_bild NOTIFY bild_geaendert)
  Q_PROPERTY(bool fuellen READ fuellen WRITE set_fuellen NOTIFY fuellen_geaendert)
 public:
  explicit Bildflaeche(QQuickItem* eltern = nullptr) : QQuickPaintedItem(eltern) {}
  const QImage& bild() const { return bild_; }
  void set_bild(const QImage& b) {
    bild_ = b;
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
  void paint(QPainter* maler) override {
    if (bild_.isNull() || width() <= 0 || height() <= 0) return;
    const double bx = bild_.width(), by = bild_.height();
    const double s = fuellen_ ? std::max(width() / bx, height() / by) : std::min(width() / bx, height() / by);
    const QRectF ziel((width() - bx * s) / 2, (height() - by * s) / 2, bx * s, by * s);
    maler->setRenderHint(QPainter::SmoothPixmapTransform);
    maler->setClipRect(boundingRect());
    maler->drawImage(ziel, bild_);
  }
 Q_SIGNALS:
  void bild_geaendert();
  void fuellen_geaendert();

 private:
  QImage bild_;
  bool fuellen_ = false;
};

}  // namespace kivra_fenster
