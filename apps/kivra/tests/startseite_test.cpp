// The start screen's layout as Qt Quick places it, loaded from the program's own UI files.
#include <gtest/gtest.h>

#include <memory>

#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace {

struct Startseite {
  QQmlEngine engine;
  QQuickWindow fenster;
  std::unique_ptr<QQuickItem> seite;

  explicit Startseite(int breite) {
    QQmlComponent k(&engine, QUrl::fromLocalFile(QStringLiteral(KIVRA_UI "/StartSeite.qml")));
    seite.reset(qobject_cast<QQuickItem*>(k.create()));
    if (!seite) {
      ADD_FAILURE() << k.errorString().toStdString();
      return;
    }
    seite->setParentItem(fenster.contentItem());
    seite->setSize(QSizeF(breite, 680));
    fenster.resize(breite, 680);
    fenster.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&fenster));
  }
  ~Startseite() {
    seite.reset();
    fenster.close();
    // The renderer's textures go with the deferred deletes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The toggle with this label.
  QQuickItem* schalter(const QString& aufschrift) const {
    if (!seite) return nullptr;
    for (auto* t : seite->findChildren<QQuickItem*>())
      if (t->property("eingeschaltet").isValid() && t->property("aufschrift").toString() == aufschrift) return t;
    return nullptr;
  }
};

}  // namespace

TEST(Startseite, schalter_teilen_den_rest_zu_gleichen_teilen) {
  for (int breite : {460, 520, 1000}) {
    Startseite s(breite);
    QQuickItem* kamera = s.schalter("Kamera");
    QQuickItem* mikro = s.schalter("Mikrofon");
    ASSERT_TRUE(kamera && mikro);
    // The layouts place their cells when the window polishes them, before a frame.
    EXPECT_TRUE(QTest::qWaitFor([&] { return mikro->x() > 0 && kamera->width() > 0; }, 5000));
    // Each starts at its preferred width (symbol cell 19, spacing 8, the label) and both get
    // half of what the 404-wide row leaves after them and the spacing of 10.
    const double bk = kamera->implicitWidth(), bm = mikro->implicitWidth();
    const double rest = 404 - 10 - bk - bm;
    EXPECT_NEAR(kamera->x(), 0, 1e-3) << breite;
    EXPECT_NEAR(kamera->width(), bk + rest / 2, 1e-3) << breite;
    EXPECT_NEAR(mikro->x(), kamera->width() + 10, 1e-3) << breite;
    EXPECT_NEAR(mikro->width(), bm + rest / 2, 1e-3) << breite;
    // With the fallback font DejaVu Sans the labels are 54.35 and 60.77 wide.
    if (QFontInfo(QFont()).family() == "DejaVu Sans") {
      EXPECT_NEAR(kamera->width(), 193.8, 0.05) << breite;
      EXPECT_NEAR(mikro->width(), 200.2, 0.05) << breite;
    }
  }
}

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
