/*
 * Builds the program's single fixed-size window: it places each control at a fixed pixel rectangle
 * inside its parent, sets its object name, fixes the focus order and connects the buttons and the
 * link to their handlers. The collect button wraps the window in a MainWindowRun adapter and hands
 * it to the run function given at construction. Opening addresses and ending the process both go
 * through the Shell, so a test shell can record them. label2 and the results box are watched by
 * this window's event filter, which keeps label2 cut to fit and lets Ctrl+Tab type a tab.
 */
#include "app/main_window.h"

#include <algorithm>
#include <limits>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/gbk_text.h"
#include "app/hyperlink.h"
#include "app/run_window_adapter.h"
#include "app/shell.h"
#include "app/skins.h"

namespace qm {

namespace {

// Sets the object name before the geometry and returns the same pointer, so a control can be
// created, named and placed in one expression. Tests find controls with findChild by these names.
template <typename Widget>
Widget* place(Widget* widget, const char* name, int left, int top, int width, int height) {
  widget->setObjectName(QString::fromUtf8(name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

// The scheme is added here because PUBLISHER_HOME is stored without one.
QString http(const char* rest) { return QStringLiteral("http://") + QString::fromUtf8(rest); }

}  // namespace

// CustomizeWindowHint turns off the default decorations, so only the listed hints remain: title,
// system menu, minimize and close, with no maximize button.
MainWindow::MainWindow(Shell& shell, QString skin_directory, CollectRun collect_run)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      shell_(shell),
      skin_directory_(std::move(skin_directory)),
      collect_run_(collect_run),
      label2_whole_(QStringLiteral("官方网站：") + http(PUBLISHER_HOME)) {
  setObjectName(QStringLiteral("main_window"));
  setWindowTitle(QStringLiteral("QirvoMorvalin"));
  setFixedSize(kClientWidth, kClientHeight);
  setAttribute(Qt::WA_StyledBackground);  // skins paint the window's background
  // One size for every skin: the controls' places were laid out for it.
  QFont body = font();
  // The families are tried in order for each character. The generic sans-serif comes last, so some
  // font is always picked.
  body.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Microsoft YaHei"),
                    QStringLiteral("sans-serif")});
  body.setPixelSize(12);
  setFont(body);

  // In the window's own order.
  label2_ = place(new QLabel(this), "标签2", 144, 400, 168, 24);
  label2_->setTextFormat(Qt::PlainText);
  label2_->setToolTip(label2_whole_);
  label2_->setAccessibleName(label2_whole_);
  // The label gets its first cut text here, before any event could reach the filter installed on
  // the next line.
  elide_label2();
  label2_->installEventFilter(this);
  label1_ = place(new QLabel(QStringLiteral("作者：") + QString::fromUtf8(AUTHOR_NAME), this),
                  "标签1", 24, 400, 80, 24);
  results_frame_ = place(new QGroupBox(QStringLiteral("采集到的问题"), this), "分组框2", 22, 88,
                         287, 257);
  results_box_ = place(new QPlainTextEdit(results_frame_), "编辑框_采集结果", 9, 15, 269, 232);
  hyperlink_ = place(new Hyperlink(QStringLiteral(">> 软件建议及BUG反馈 <<"),
                                   http(PUBLISHER_HOME) + QStringLiteral("/liuyan"), this),
                     "超级链接框1", 22, 364, 140, 24);
  copy_button_ = place(new QPushButton(QStringLiteral("复制到剪切板"), this), "按钮_复制到剪切板",
                       189, 360, 120, 32);
  keyword_frame_ = place(new QGroupBox(QStringLiteral("关键词"), this), "分组框1", 22, 16, 287, 62);
  exact_box_ = place(new QCheckBox(QStringLiteral("采集到的问题中要包含该关键词"), keyword_frame_),
                     "选择框1", 8, 41, 188, 16);
  collect_button_ = place(new QPushButton(QStringLiteral("采集问题"), keyword_frame_),
                          "按钮_采集问题", 200, 13, 80, 41);
  keyword_box_ = place(new QLineEdit(keyword_frame_), "编辑框_关键词", 8, 14, 188, 20);

  // No length limits (QLineEdit's own default is 32767).
  keyword_box_->setMaxLength(std::numeric_limits<int>::max());
  // In Qt a block count of 0 means no cap, so old lines are never dropped from the top.
  results_box_->setMaximumBlockCount(0);
  results_box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  results_box_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  results_box_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  results_box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // As a multi-line edit box in a dialog: Tab and Shift+Tab move the focus,
  // Ctrl+Tab types a tab.
  results_box_->setTabChangesFocus(true);
  // Tab now moves the focus, so the box would never receive Ctrl+Tab as text. The filter catches
  // it first.
  results_box_->installEventFilter(this);

  // Each call places its second widget right after its first. The chain runs keyword, check box,
  // collect button, results box, link, copy button.
  setTabOrder(keyword_box_, exact_box_);
  setTabOrder(exact_box_, collect_button_);
  setTabOrder(collect_button_, results_box_);
  setTabOrder(results_box_, hyperlink_);
  setTabOrder(hyperlink_, copy_button_);
  keyword_box_->setFocus();

  connect(copy_button_, &QPushButton::clicked, this, [this] { copy_button_on_click(); });
  connect(collect_button_, &QPushButton::clicked, this, [this] { collect_button_on_click(); });
  // The address goes through the shell and is never opened here, so a recording shell sees each
  // activation.
  connect(hyperlink_, &Hyperlink::activated, this,
          [this] { shell_.open_address(hyperlink_->address()); });
}

void MainWindow::load() {
  // The skin is applied before show(), so the first paint already uses it.
  main_window_on_created();
  move(50, 50);
  show();
}

void MainWindow::main_window_on_created() { skin_apply(*this, kStartSkin, skin_directory_); }

void MainWindow::copy_button_on_click() {
  // The clipboard holds what the system holds: the box's text as GBK.
  const Text text = text_from_qstring(results_box_->toPlainText());
  QGuiApplication::clipboard()->setText(qstring_from_text(text));
}

void MainWindow::collect_button_on_click() {
  // With a null run function the click does nothing.
  if (!collect_run_) return;
  // The adapter lives on the stack and refers to this window only for the length of the call.
  MainWindowRun run(*this);
  collect_run_(run);
}

void MainWindow::main_window_on_close_request() {
  // The page is opened before the process ends, because nothing runs after a real end_process.
  shell_.open_address(http(PUBLISHER_HOME));
  shell_.end_process(0);
}

void MainWindow::elide_label2() {
  // For example, with a 168-pixel contents rect, margin 0 and the default indent of -1 (clamped to
  // 0), the text gets 168 pixels. A negative result is clamped to 0.
  const int width = label2_->contentsRect().width() - 2 * label2_->margin() -
                    std::max(label2_->indent(), 0);
  label2_->setText(
      label2_->fontMetrics().elidedText(label2_whole_, Qt::ElideRight, std::max(width, 0)));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == label2_) {
    switch (event->type()) {
      // These events change either the width that is available or the width of the glyphs, so the
      // cut must be worked out again.
      case QEvent::FontChange:
      case QEvent::StyleChange:
      case QEvent::Resize:
      case QEvent::ContentsRectChange:
        elide_label2();
        break;
      default:
        break;
    }
  }
  if (watched == results_box_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // The modifiers must be Ctrl alone, so Ctrl+Shift+Tab does not match. In a read-only box the
    // key falls through to the default handling.
    if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ControlModifier &&
        !results_box_->isReadOnly()) {
      results_box_->insertPlainText(QStringLiteral("\t"));
      // Returning true consumes the event, so the box does not also treat it as a focus move.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  main_window_on_close_request();
  // Ignoring the event keeps the window open whenever main_window_on_close_request returns.
  event->ignore();  // reached only when the shell did not end the process
}

}  // namespace qm
