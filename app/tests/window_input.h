// Input as a person gives it to a Qt window under test: mouse clicks delivered through the
// window system (popups, focus and grabs act as on screen), typing into boxes, a combo box's own
// popup, and answers to the real modal message boxes. Shared by the window's test programs; the
// main (GUI) thread only, inside a running QApplication.
#pragma once

#ifndef QTEST_QPA_MOUSE_HANDLING
#define QTEST_QPA_MOUSE_HANDLING
#endif
#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <vector>

namespace qxapptest {

// ---- Input, as a person gives it -------------------------------------------------------------

// A click, as on a desktop where clicking a window also activates it (the offscreen platform
// has no window manager to do that after a modal box closes).
inline void click(QWidget* w, QPoint at = QPoint()) {
  QWidget* top = w->window();
  if (top->windowType() != Qt::Popup && QGuiApplication::focusWindow() != top->windowHandle() &&
      !QApplication::activeModalWidget()) {
    top->windowHandle()->requestActivate();
    if (!QTest::qWaitForWindowActive(top)) qWarning("click: the window did not become active");
  }
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
}

// Clicks into a text box, selects what it holds and types over it (nothing: clears it).
inline void typeInto(QLineEdit* edit, const QString& text) {
  click(edit);
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  if (text.isEmpty())
    QTest::keyClick(edit, Qt::Key_Backspace);
  else
    QTest::keyClicks(edit, text);
}

// A close request from the window system (the caption's close button).
inline void closeByWindowSystem(QWidget& window) {
  QCloseEvent close;
  QCoreApplication::sendEvent(window.windowHandle(), &close);
}

// The alias list's popup, once it is on screen.
inline QAbstractItemView* openList(QComboBox* box) {
  QStyleOptionComboBox opt;
  opt.initFrom(box);
  opt.editable = box->isEditable();
  const QRect arrow =
      box->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, box);
  click(box, arrow.center());
  return box->view();
}

// Opens the list with the keyboard: focus into the box, then F4.
inline void openListByKeyboard(QComboBox* box) {
  click(box->lineEdit());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F4);
}

// Clicks the entry `row` in the open list. Qt ignores a release that follows the opening click
// too closely (it takes it for the end of that click), as it would a person's hurried double
// click: the click is repeated until the list takes it, within a bound.
inline bool clickListEntry(QComboBox* box, int row) {
  QAbstractItemView* view = box->view();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (view->isVisible() && std::chrono::steady_clock::now() < deadline) {
    const QRect item = view->visualRect(view->model()->index(row, 0));
    click(view->viewport(), item.center());
    if (view->isVisible()) QTest::qWait(50);
  }
  return !view->isVisible();
}

// ---- The modal message boxes -------------------------------------------------------------------

enum class Answer { kYes, kNo };

struct SeenBox {
  QMessageBox::Icon icon;
  QString text;
  bool yesNo;  // Yes and No buttons; otherwise a single OK
};

// Answers the window's modal message boxes as an operator does: a Yes/No box from a script of
// answers, Yes by pressing Return, No by clicking its No button (No when the script is empty);
// an OK box by pressing Return. Records every box it saw.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(std::initializer_list<Answer> script = {}) : answers(script) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  QStringList texts() const {
    QStringList out;
    for (const SeenBox& b : seen) out << b.text;
    return out;
  }
  QString last() const { return seen.empty() ? QString() : seen.back().text; }

  std::deque<Answer> answers;
  std::vector<SeenBox> seen;
  std::function<void()> onEachBox;  // runs while a box is up, before it is answered

 private:
  void poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (busy_ || !box || !box->isVisible()) return;
    busy_ = true;
    const bool yesNo = box->button(QMessageBox::No) != nullptr;
    seen.push_back({box->icon(), box->text(), yesNo});
    if (onEachBox) onEachBox();
    Answer a = Answer::kNo;
    if (yesNo && !answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    if (yesNo && a == Answer::kNo) {
      click(box->button(QMessageBox::No));
    } else {
      QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
    }
    busy_ = false;
  }

  QTimer timer_;
  bool busy_ = false;
};

}  // namespace qxapptest
