// The main window's own widgets: the client-count and port boxes keep their bounds when they
// lose focus, the address box reads and writes dotted quads, the progress indicator shows only
// what it is given.
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "app/widgets/circular_progress.h"
#include "app/widgets/ipv4_edit.h"
#include "app/widgets/number_edits.h"

using qxapp::CircularProgress;
using qxapp::ClampingSpinBox;
using qxapp::Ipv4Edit;
using qxapp::NumericEdit;

// Drives the widgets through simulated keys and direct calls, then compares what they show with
// what they report. Qt Test runs each private slot as a test, once per row of the slot with the
// same name plus "_data" where there is one. Tests that depend on keyboard focus put the box into
// a Host and must see its window active before typing. The others use a bare widget and need no
// active window. Each run builds its own widgets, so no state passes between rows.
class WidgetsTest : public QObject {
  Q_OBJECT

 private:
  // A shown, active window with the box under test and a button to move the focus to.
  struct Host {
    // Owns everything in the host: the button is its child and add() reparents the box to it, so
    // boxes made with a bare new are deleted with the window.
    QWidget window;
    QPushButton* other;
    Host() : other(new QPushButton(QStringLiteral("other"), &window)) { new QHBoxLayout(&window); }
    void add(QWidget* w) {
      window.layout()->addWidget(w);
      window.layout()->addWidget(other);
    }
    // Qt hands out keyboard focus only in the active window, so on false the focus-loss checks
    // would mean nothing; callers stop there.
    bool show() {
      window.show();
      window.activateWindow();
      return QTest::qWaitForWindowActive(&window);
    }
  };

  // The target takes the focus while the keys go to the edit: for a spin box that is its inner
  // line edit, for a NumericEdit the same object is passed twice. Deleting the selection first
  // lets an empty text leave the box empty.
  static void typeInto(QWidget* target, QLineEdit* edit, const QString& text) {
    target->setFocus(Qt::TabFocusReason);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }

 private slots:
  void spinBoxClampsOnFocusLoss_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("value");
    QTest::newRow("above the upper bound") << "250" << 100;
    QTest::newRow("empty counts as 0") << "" << 1;
    QTest::newRow("zero") << "0" << 1;
    QTest::newRow("inside") << "55" << 55;
    QTest::newRow("upper bound") << "100" << 100;
    QTest::newRow("far above") << "999999999" << 100;
  }
  void spinBoxClampsOnFocusLoss() {
    QFETCH(QString, typed);
    QFETCH(int, value);
    Host host;
    auto* spin = new ClampingSpinBox;
    spin->setRange(1, 100);
    // No row expects 2, so a box that ignored the typing cannot pass.
    spin->setValue(2);
    host.add(spin);
    QVERIFY(host.show());
    auto* edit = spin->findChild<QLineEdit*>();
    QVERIFY(edit);
    typeInto(spin, edit, typed);
    QCOMPARE(edit->text(), typed);  // any number may be typed; only leaving corrects it
    host.other->setFocus(Qt::MouseFocusReason);
    QCOMPARE(spin->value(), value);
    // Text and value are both checked, since leaving the box must also rewrite what it shows: 250
    // becomes 100 in both.
    QCOMPARE(edit->text(), QString::number(value));
  }

  void spinButtonsStopAtBounds() {
    ClampingSpinBox spin;
    spin.setRange(1, 100);
    spin.setValue(100);
    spin.stepUp();
    QCOMPARE(spin.value(), 100);
    spin.setValue(1);
    spin.stepDown();
    QCOMPARE(spin.value(), 1);
  }

  void portBoxClampsOnFocusLoss_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("value");
    QTest::newRow("above 65535") << "70000"
                                 << "65535" << 65535;
    QTest::newRow("inside") << "16000"
                            << "16000" << 16000;
    // Unlike the spin box, an empty port box stays empty on leaving and only its value reads 0.
    QTest::newRow("empty reads as 0") << ""
                                      << "" << 0;
    // Keys arrive one by one, so a and b are dropped while the 3 after them still lands, giving
    // 123.
    QTest::newRow("letters are refused") << "12ab3"
                                         << "123" << 123;
  }
  void portBoxClampsOnFocusLoss() {
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, value);
    Host host;
    auto* port = new NumericEdit(0, 65535);
    host.add(port);
    QVERIFY(host.show());
    typeInto(port, port, typed);
    host.other->setFocus(Qt::MouseFocusReason);
    QCOMPARE(port->text(), shown);
    QCOMPARE(port->value(), value);
  }

  void addressRoundTrip_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("address");
    QTest::newRow("loopback") << "127.0.0.1" << true << "127.0.0.1";
    QTest::newRow("upper octets") << "255.254.10.0" << true << "255.254.10.0";
    QTest::newRow("octet too large") << "256.1.1.1" << false << "0.0.0.0";
    QTest::newRow("three parts") << "10.1.1" << false << "0.0.0.0";
    QTest::newRow("empty part") << "10..1.1" << false << "0.0.0.0";
    QTest::newRow("host name") << "localhost" << false << "0.0.0.0";
  }
  void addressRoundTrip() {
    QFETCH(QString, input);
    QFETCH(bool, accepted);
    QFETCH(QString, address);
    Ipv4Edit edit;
    QCOMPARE(edit.setAddress(input), accepted);
    QCOMPARE(edit.address(), address);
  }

  void addressTypingMovesOnAtDot() {
    Host host;
    auto* edit = new Ipv4Edit;
    host.add(edit);
    QVERIFY(host.show());
    edit->field(0)->setFocus();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("10"));
    for (const QString& part : {QStringLiteral("20"), QStringLiteral("30"), QStringLiteral("40")}) {
      // The focus widget is looked up again for every key: the dot has to move the focus on, or 20
      // would land in the same field as 10.
      QTest::keyClick(QApplication::focusWidget(), '.');
      QTest::keyClicks(QApplication::focusWidget(), part);
    }
    QCOMPARE(edit->address(), QStringLiteral("10.20.30.40"));
    QCOMPARE(edit->field(0)->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
  }

  void progressShowsOnlyWhatItIsGiven_data() {
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("filled");
    QTest::newRow("nothing done") << 4 << 0 << 0;
    // Twelve segments make the full ring: 2 of 4 fills 12 * 2 / 4 = 6.
    QTest::newRow("half") << 4 << 2 << 6;
    QTest::newRow("all") << 4 << 4 << 12;
    QTest::newRow("position beyond maximum") << 4 << 9 << 12;
    QTest::newRow("negative position") << 4 << -3 << 0;
    QTest::newRow("zero maximum") << 0 << 5 << 0;
    // 12 * 400 / 20200 is about 0.24, less than one segment, so none is filled.
    QTest::newRow("large plan") << 20200 << 400 << 0;
  }
  void progressShowsOnlyWhatItIsGiven() {
    QFETCH(int, maximum);
    QFETCH(int, position);
    QFETCH(int, filled);
    CircularProgress p;
    p.setMaximum(maximum);
    p.setPosition(position);
    QCOMPARE(p.maximum(), std::max(0, maximum));
    // The position reads back as given, even 9 of 4 or -3; only the filled count is bounded.
    QCOMPARE(p.position(), position);
    QCOMPARE(p.filledSegments(), filled);
  }

  void progressAnimatesOnlyWhileEnabled() {
    CircularProgress p;
    // Disabled before it is shown, so that showing alone is proved not to start the animation.
    p.setEnabled(false);
    p.show();
    QVERIFY(!p.animating());  // its timer is the only thing that could move the segments
    p.setEnabled(true);
    QVERIFY(p.animating());
    p.setEnabled(false);
    QVERIFY(!p.animating());
  }

  void progressColours() {
    CircularProgress p;
    // These are the values of a freshly built indicator, so changing a default means changing it
    // here too.
    QCOMPARE(p.colors().active, QColor(159, 159, 255));
    QCOMPARE(p.colors().inactive, QColor(192, 192, 192));
    QCOMPARE(p.colors().transition, QColor(0, 0, 160));
    QCOMPARE(p.colors().progress, QColor(128, 0, 64));
    QCOMPARE(p.interval(), 100);
    QCOMPARE(p.maximum(), 3);
  }
};

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
