#include "app/app.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#include <QApplication>
#include <QDir>
#include <QIcon>

#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "app/shell.h"
#include "text/i18n.h"

// Resources of a static library are registered by hand.
static void init_icon_resources() { Q_INIT_RESOURCE(icon); }

namespace qm {

namespace {

// Qt's messages while QApplication opens the display. They are held back so
// that, when no display can be opened, the program's own line stands alone;
// once the display is open they go on to Qt's handler as they came.
struct HeldMessage {
  QtMsgType type;
  std::string file, function, category;
  int line;
  QString text;
};

std::mutex held_mutex;
std::vector<HeldMessage> held_messages;

// The line written when no display can be opened, in the user's language:
// made before QApplication starts, so that the handler only writes it.
std::string no_display_line;

void hold_startup_message(QtMsgType type, const QMessageLogContext& context,
                          const QString& text) {
  if (type == QtFatalMsg) {
    // While QApplication starts, Qt fails fatally only when no platform
    // plugin, that is no display, could be opened.
    [[maybe_unused]] const ssize_t written =
        ::write(2, no_display_line.data(), no_display_line.size());
    std::_Exit(1);
  }
  const std::lock_guard lock(held_mutex);
  held_messages.push_back({type, context.file ? context.file : "",
                           context.function ? context.function : "",
                           context.category ? context.category : "", context.line, text});
}

// Hands the held messages to the handler installed now.
void pass_held_messages_on() {
  std::vector<HeldMessage> messages;
  {
    const std::lock_guard lock(held_mutex);
    messages.swap(held_messages);
  }
  for (const HeldMessage& m : messages) {
    const QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(),
                                     m.category.c_str());
    qt_message_output(m.type, context, m.text);
  }
}

}  // namespace

void app_set_identity() {
  static std::once_flag registered;
  std::call_once(registered, init_icon_resources);
  QApplication::setApplicationName(QString::fromUtf8(kApplicationName));
  QApplication::setApplicationVersion(QString::fromUtf8(kApplicationVersion));
  QGuiApplication::setDesktopFileName(QString::fromUtf8(kApplicationId));
  // Every size of the installed icon's PNGs.
  QIcon icon;
  const QDir sizes(QStringLiteral(":/icon"));
  for (const QString& name : sizes.entryList(QDir::Files)) icon.addFile(sizes.filePath(name));
  QApplication::setWindowIcon(icon);
}

int app_main(char* program_name) {
  int argc = 1;
  char* argv[] = {program_name, nullptr};
  i18n_start();
  /* TRANSLATORS: written on standard error when the desktop program finds no
     display (X11 or Wayland); the program names stay as they are. */
  no_display_line = gettext("qirvomorvalin: no display can be opened here; "
                            "qirvomorvalin-collect collects from a terminal without one");
  no_display_line += '\n';
  const QtMessageHandler qt_handler = qInstallMessageHandler(&hold_startup_message);
  QApplication application(argc, argv);
  qInstallMessageHandler(qt_handler);
  pass_held_messages_on();
  app_set_identity();
  QtEventPump pump;
  event_pump_install(&pump);
  DesktopShell shell;
  MainWindow window(shell);
  window.load();
  QApplication::exec();
  event_pump_install(nullptr);
  return 0;
}

}  // namespace qm
