/*
 * Tests the main window through a RecordingShell and a skin directory in a temporary folder, using
 * a run function that only records what it saw. The tests check the layout against a table,
 * label2's cutting under font changes, edit-box limits and wrapping, focus order, clipboard
 * conversion, the collect hand-off, loading with the start skin and closing. The window is built
 * in the fixture, so each test starts from a fresh window.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/hyperlink.h"
#include "app/shell.h"
#include "app/skins.h"

namespace qm {
namespace {

// A stand-in for the collection run: what it saw of the window.
struct SeenByRun {
  // The run function is a plain function pointer with no captures, so what it sees is kept in this
  // global. The fixture resets it for each test.
  int runs = 0;
  Text keyword;
  bool exact = false;
};
SeenByRun seen_by_run;
void fake_run(RunWindow& window) {
  ++seen_by_run.runs;
  seen_by_run.keyword = window.keyword();
  seen_by_run.exact = window.exact();
  // The run echoes the keyword into the results, so a test can check both directions of the
  // adapter.
  window.append_results(window.keyword());
}

class MainWindowTest : public testing::Test {
 protected:
  // skin_dir_ and shell_ are declared before window_, so both exist by the time the window is
  // built with them.
  MainWindowTest() : window_(shell_, skin_dir_.path(), &fake_run) { seen_by_run = {}; }

  template <typename Widget = QWidget>
  Widget* control(const char* name) {
    // findChild searches all descendants, including controls inside the group boxes. It returns
    // nullptr when no child has that name or class.
    return window_.findChild<Widget*>(QString::fromUtf8(name));
  }

  QTemporaryDir skin_dir_;
  RecordingShell shell_;
  MainWindow window_;
};

struct ControlRow {
  const char* kind;  // class name
  const char* name;
  const char* parent;
  QRect geometry;
  const char* text;  // caption, label text (as read out) or edit-box content
};

// What a reader is given: a label's accessible name (its text, or the whole
// of a text it shows cut), a caption, an edit box's content.
QString text_of(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    // A label is read through its accessible name rather than its text, so the cut label2 still
    // reports its whole address.
    return QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name);
  }
  if (auto* group = qobject_cast<QGroupBox*>(widget)) return group->title();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->text();
  if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) return box->toPlainText();
  return QStringLiteral("<no text>");
}

// Each table row gives the class, the object name, the parent's object name, the geometry relative
// to that parent, and the text a reader gets.
TEST_F(MainWindowTest, HoldsEveryControlInItsPlace) {
  EXPECT_EQ(window_.windowTitle(), QStringLiteral("QirvoMorvalin"));
  EXPECT_EQ(window_.size(), QSize(329, 434));
  EXPECT_EQ(window_.minimumSize(), window_.maximumSize()) << "the size is fixed";

  const std::vector<ControlRow> table = {
      {"QLabel", "标签2", "main_window", {144, 400, 168, 24},
       "官方网站：http://www.qirvomorvalin.com"},
      {"QLabel", "标签1", "main_window", {24, 400, 80, 24}, "作者：Qirvo"},
      {"QGroupBox", "分组框2", "main_window", {22, 88, 287, 257}, "采集到的问题"},
      {"QPlainTextEdit", "编辑框_采集结果", "分组框2", {9, 15, 269, 232}, ""},
      {"qm::Hyperlink", "超级链接框1", "main_window", {22, 364, 140, 24},
       ">> 软件建议及BUG反馈 <<"},
      {"QPushButton", "按钮_复制到剪切板", "main_window", {189, 360, 120, 32}, "复制到剪切板"},
      {"QGroupBox", "分组框1", "main_window", {22, 16, 287, 62}, "关键词"},
      {"QCheckBox", "选择框1", "分组框1", {8, 41, 188, 16}, "采集到的问题中要包含该关键词"},
      {"QPushButton", "按钮_采集问题", "分组框1", {200, 13, 80, 41}, "采集问题"},
      {"QLineEdit", "编辑框_关键词", "分组框1", {8, 14, 188, 20}, ""},
  };
  // The window is shown first, because isVisible is true only when every ancestor is shown too.
  window_.show();
  for (const ControlRow& row : table) {
    SCOPED_TRACE(row.name);
    QWidget* widget = control(row.name);
    ASSERT_NE(widget, nullptr);
    // className includes the namespace, which is why the link's row reads qm::Hyperlink.
    EXPECT_STREQ(widget->metaObject()->className(), row.kind);
    ASSERT_NE(widget->parentWidget(), nullptr);
    EXPECT_EQ(widget->parentWidget()->objectName(), QString::fromUtf8(row.parent));
    EXPECT_EQ(widget->geometry(), row.geometry);
    EXPECT_EQ(text_of(widget), QString::fromUtf8(row.text));
    EXPECT_TRUE(widget->isEnabled());
    EXPECT_TRUE(widget->isVisible());
  }
  EXPECT_FALSE(control<QCheckBox>("选择框1")->isChecked());
  EXPECT_EQ(window_.hyperlink().address(), QStringLiteral("http://www.qirvomorvalin.com/liuyan"));
}

// 标签2's address is wider than the label: it shows a prefix with "…" that
// fits, for every font it is given; the tooltip and the accessible name hold
// the whole.
TEST_F(MainWindowTest, PublisherLabelShowsWhatFitsAndTellsTheWhole) {
  const QString whole = QStringLiteral("官方网站：http://www.qirvomorvalin.com");
  QLabel& label = window_.label2();
  // This changes only the pixel size, keeping the rest of the label's current font.
  const auto pixel_size = [&label](int pixels) {
    QFont font = label.font();
    font.setPixelSize(pixels);
    label.setFont(font);
  };
  enum class Shown { kAsBuilt, kLess, kWhole };
  struct Case {
    const char* name;
    std::function<void()> change;
    Shown shown;
  };
  // The cases run in order on the same label and build on each other. The last one returns to size
  // 12 and must give exactly the text from construction.
  const std::vector<Case> cases = {
      {"as built", [] {}, Shown::kAsBuilt},
      {"shown with the start skin", [this] { window_.load(); }, Shown::kAsBuilt},
      {"a larger font", [&] { pixel_size(20); }, Shown::kLess},
      {"a font small enough for the whole", [&] { pixel_size(6); }, Shown::kWhole},
      {"the window's own font size again", [&] { pixel_size(12); }, Shown::kAsBuilt},
  };
  // The text is captured before any change, so both the skin case and the return to size 12 are
  // compared with this value.
  const QString as_built = label.text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const QString shown = label.text();
    EXPECT_EQ(label.geometry(), QRect(144, 400, 168, 24));
    // Whatever is shown must fit the label's 168 pixels in the font the label has at that moment.
    EXPECT_LE(label.fontMetrics().horizontalAdvance(shown), 168) << shown.toStdString();
    if (c.shown == Shown::kWhole) {
      EXPECT_EQ(shown, whole);
    } else {
      // U+2026 is the single ellipsis character. With it removed by chopped(1), what remains must
      // be a prefix of the whole text.
      ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
      EXPECT_GT(shown.size(), 1) << "something of the address is shown";
      EXPECT_TRUE(whole.startsWith(shown.chopped(1))) << shown.toStdString();
      if (c.shown == Shown::kAsBuilt) {
        EXPECT_EQ(shown, as_built);
      } else {
        // A larger font fits fewer characters into the same width, so the cut text is shorter than
        // the text from construction.
        EXPECT_LT(shown.size(), as_built.size());
      }
    }
    EXPECT_EQ(label.toolTip(), whole);
    EXPECT_EQ(text_of(&label), whole);
  }
}

TEST_F(MainWindowTest, EditBoxesAreEditableWithoutLengthLimit) {
  QLineEdit& keyword = window_.keyword_box();
  QPlainTextEdit& results = window_.results_box();
  EXPECT_FALSE(keyword.isReadOnly());
  EXPECT_FALSE(results.isReadOnly());
  EXPECT_TRUE(keyword.alignment() & Qt::AlignLeft);

  // 100000 characters is more than QLineEdit's default limit of 32767, so this length proves the
  // limit was lifted.
  const QString long_text(100000, QLatin1Char('x'));
  keyword.setText(long_text);
  EXPECT_EQ(keyword.text().size(), long_text.size());
  keyword.clear();
  keyword.setFocus();
  QTest::keyClicks(&keyword, QStringLiteral("ab"));
  // Typing then inserting checks that the limit holds for added text, not just for setText.
  keyword.insert(long_text);  // as a paste
  EXPECT_EQ(keyword.text().size(), long_text.size() + 2);

  results.setPlainText(long_text);
  EXPECT_EQ(results.toPlainText().size(), long_text.size());
}

TEST_F(MainWindowTest, ResultsBoxWrapsAndScrollsVertically) {
  QPlainTextEdit& results = window_.results_box();
  window_.show();
  EXPECT_EQ(results.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(results.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(results.verticalScrollBar()->isVisible());
  // A line far wider than the box, without any space, wraps: nothing to
  // scroll sideways.
  results.setPlainText(QString(2000, QChar(0x95EE)));
  QCoreApplication::processEvents();
  EXPECT_EQ(results.horizontalScrollBar()->maximum(), 0);
  EXPECT_GT(results.verticalScrollBar()->maximum(), 0);

  results.clear();
  results.setFocus();
  QTest::keyClicks(&results, QStringLiteral("a"));
  QTest::keyClick(&results, Qt::Key_Return);
  QTest::keyClicks(&results, QStringLiteral("b"));
  EXPECT_EQ(results.toPlainText(), QStringLiteral("a\nb"));
}

TEST_F(MainWindowTest, TabLeavesTheResultsBoxAndCtrlTabTypesATab) {
  window_.show();
  // Key events reach the focus widget only in the active window, so the test waits for activation.
  QApplication::setActiveWindow(&window_);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  QPlainTextEdit& results = window_.results_box();
  results.setFocus();
  QTest::keyClicks(&results, QStringLiteral("ab"));
  QTest::keyClick(&results, Qt::Key_Tab, Qt::ControlModifier);
  QTest::keyClicks(&results, QStringLiteral("c"));
  EXPECT_EQ(results.toPlainText(), QStringLiteral("ab\tc"));
  EXPECT_TRUE(results.hasFocus());

  // On through the controls below the box, and back.
  QTest::keyClick(&results, Qt::Key_Tab);
  EXPECT_TRUE(window_.hyperlink().hasFocus());
  QTest::keyClick(&window_.hyperlink(), Qt::Key_Tab);
  EXPECT_TRUE(window_.copy_button().hasFocus());
  QTest::keyClick(&window_.copy_button(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(window_.hyperlink().hasFocus());
  QTest::keyClick(&window_.hyperlink(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(results.hasFocus());
  QTest::keyClick(&results, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(window_.collect_button().hasFocus());
  EXPECT_EQ(results.toPlainText(), QStringLiteral("ab\tc")) << "Tab typed nothing";
}

TEST_F(MainWindowTest, HyperlinkOpensItsAddressThroughTheShell) {
  window_.show();
  Hyperlink& link = window_.hyperlink();
  // A right click must not follow the link.
  QTest::mouseClick(&link, Qt::RightButton);
  EXPECT_TRUE(shell_.opened.isEmpty()) << "only the left button follows the link";
  QTest::mouseClick(&link, Qt::LeftButton);
  link.setFocus();
  QTest::keyClick(&link, Qt::Key_Return);
  // Two opens are recorded: one from the left click and one from Return with the focus on the
  // link.
  EXPECT_EQ(shell_.opened, QStringList(2, QStringLiteral("http://www.qirvomorvalin.com/liuyan")));
  // Following the link never ends the process.
  EXPECT_FALSE(shell_.exit_code.has_value());
}

TEST_F(MainWindowTest, CopyPutsTheResultsOnTheClipboard) {
  QClipboard& clipboard = *QGuiApplication::clipboard();
  const std::vector<std::pair<QString, QString>> cases = {
      {QString(), QString()},  // an empty box empties the clipboard
      {QStringLiteral("題目一\n碼農二\n"), QStringLiteral("題目一\n碼農二\n")},
      {QStringLiteral("问题\U0001F600"), QStringLiteral("问题?")},  // as GBK holds it
  };
  for (const auto& [box, expected] : cases) {
    // The clipboard is set to something else first, so the empty case shows that the copy actually
    // clears it.
    clipboard.setText(QStringLiteral("stale"));
    window_.results_box().setPlainText(box);
    QTest::mouseClick(&window_.copy_button(), Qt::LeftButton);
    EXPECT_EQ(clipboard.text(), expected) << box.toStdString();
    EXPECT_EQ(window_.results_box().toPlainText(), box) << "the box is left as it is";
  }
}

TEST_F(MainWindowTest, CollectButtonRunsOnTheWindow) {
  window_.show();
  window_.keyword_box().setText(QStringLiteral("碼 a"));
  window_.exact_box().setChecked(true);
  QTest::mouseClick(&window_.collect_button(), Qt::LeftButton);
  EXPECT_EQ(seen_by_run.runs, 1);
  // The run sees the keyword converted to Text. The results box gets the same characters back
  // after the run appends them.
  EXPECT_EQ(seen_by_run.keyword, Text("\xB4\x61 a"));
  EXPECT_TRUE(seen_by_run.exact);
  EXPECT_EQ(window_.results_box().toPlainText(), QStringLiteral("碼 a"));
}

TEST_F(MainWindowTest, LoadingAppliesTheStartSkinAndShowsTheWindowAtItsPlace) {
  window_.load();
  EXPECT_TRUE(window_.isVisible());
  EXPECT_EQ(window_.pos(), QPoint(50, 50));
  // The window's stylesheet and the file written to the skin directory must hold the same bytes.
  const QByteArray skin = skin_bytes(23);
  EXPECT_EQ(window_.styleSheet(), QString::fromUtf8(skin));
  QFile file(QDir(skin_dir_.path()).filePath(QString::fromLatin1(kSkinFileName)));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), skin);
}

TEST_F(MainWindowTest, CloseOpensThePublisherAndEndsWithZero) {
  window_.show();
  window_.close();
  EXPECT_EQ(shell_.opened, QStringList{QStringLiteral("http://www.qirvomorvalin.com")});
  EXPECT_EQ(shell_.exit_code, 0);
}

// The close is posted with a zero-delay timer, so it fires inside wait_until. on_end then sees
// waiting set. The deadline check shows the wait returned once the exit code was set, not by
// timing out.
TEST_F(MainWindowTest, CloseDuringANestedWaitEndsAtOnce) {
  window_.show();
  bool waiting = false;
  bool ended_while_waiting = false;
  shell_.on_end = [&] { ended_while_waiting = waiting; };
  QTimer::singleShot(0, &window_, [this] { window_.close(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  waiting = true;
  event_pump().wait_until([this] { return shell_.exit_code.has_value(); }, deadline);
  waiting = false;
  EXPECT_TRUE(ended_while_waiting);
  EXPECT_EQ(shell_.opened, QStringList{QStringLiteral("http://www.qirvomorvalin.com")});
  EXPECT_EQ(shell_.exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
}

}  // namespace
}  // namespace qm
