#include "app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QProcess>
#include <QTemporaryDir>
#include <vector>

#include "app/main_window.h"
#include "app/shell.h"
#include "app/skins.h"

namespace qm {
namespace {

QString data_path(const QString& name) {
  return QDir(qEnvironmentVariable("QM_SOURCE_DIR")).filePath(QStringLiteral("data/") + name);
}

// The keys of the [Desktop Entry] group of a desktop file.
QString desktop_entry_value(const QString& path, const char* key) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QStringLiteral("<unreadable>");
  const QByteArray prefix = QByteArray(key) + '=';
  while (!file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    if (line.startsWith(prefix)) return QString::fromUtf8(line.mid(prefix.size()));
  }
  return QStringLiteral("<missing>");
}

TEST(AppIdentity, MatchesTheInstalledMenuEntryAndIcon) {
  app_set_identity();
  const QString id = QGuiApplication::desktopFileName();
  EXPECT_EQ(id, QString::fromUtf8(kApplicationId));
  EXPECT_EQ(QApplication::applicationName(), QStringLiteral("QirvoMorvalin"));
  EXPECT_FALSE(QApplication::applicationVersion().isEmpty());

  // Docks find the entry by the desktop file name (Wayland) or by the window
  // class, whose class part is the application name (X11).
  const QString entry = data_path(id + QStringLiteral(".desktop"));
  ASSERT_TRUE(QFile::exists(entry)) << entry.toStdString();
  EXPECT_EQ(desktop_entry_value(entry, "Icon"), id);
  EXPECT_EQ(desktop_entry_value(entry, "StartupWMClass"), QApplication::applicationName());
  EXPECT_EQ(desktop_entry_value(entry, "Exec"), QStringLiteral("qirvomorvalin"));
  EXPECT_TRUE(QFile::exists(data_path(QStringLiteral("icons/") + id + QStringLiteral(".svg"))));
  EXPECT_TRUE(QFile::exists(data_path(id + QStringLiteral(".metainfo.xml.in"))));

  const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256};
  for (const int size : sizes) {
    EXPECT_TRUE(
        QFile::exists(data_path(QStringLiteral("icons/%1x%1.png").arg(size))))
        << "the installed PNG of size " << size;
  }
  RecordingShell shell;
  QTemporaryDir skin_dir;
  MainWindow window(shell, skin_dir.path());
  const QIcon icon = window.windowIcon();
  ASSERT_FALSE(icon.isNull()) << "the window wears the program's icon";
  QList<QSize> expected;
  for (const int size : sizes) expected.append(QSize(size, size));
  QList<QSize> available = icon.availableSizes();
  std::sort(available.begin(), available.end(),
            [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
  EXPECT_EQ(available, expected);
  for (const QSize& size : expected) {
    EXPECT_EQ(icon.pixmap(size).size(), size);
  }
}

// The real program, started with the given environment changes and arguments.
struct ProgramRun {
  QString name;
  std::vector<std::pair<QString, QString>> environment;  // an empty value removes the variable
  QStringList arguments;
};

QProcessEnvironment environment_for(const ProgramRun& run, const QString& runtime_dir) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    environment.remove(QString::fromLatin1(name));
  }
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir);
  for (const auto& [name, value] : run.environment) {
    if (value.isEmpty()) {
      environment.remove(name);
    } else {
      environment.insert(name, value);
    }
  }
  return environment;
}

TEST(DesktopProgram, WithoutADisplayNamesTheCollectorAndExitsWithOne) {
  const std::vector<ProgramRun> runs = {
      {QStringLiteral("no display named"), {}, {}},
      {QStringLiteral("a display that is not there"), {{QStringLiteral("DISPLAY"), QStringLiteral(":4242")}}, {}},
      {QStringLiteral("the X11 platform asked for"), {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}}, {}},
      {QStringLiteral("a platform that is not installed"),
       {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("nonesuch")}}, {}},
      // The program reads no command line, Qt's own options included.
      {QStringLiteral("a platform on the command line"), {},
       {QStringLiteral("-platform"), QStringLiteral("offscreen")}},
  };
  for (const ProgramRun& run : runs) {
    SCOPED_TRACE(run.name.toStdString());
    QTemporaryDir runtime_dir;
    QProcess program;
    program.setProcessEnvironment(environment_for(run, runtime_dir.path()));
    program.start(QStringLiteral(QM_DESKTOP_PROGRAM), run.arguments);
    ASSERT_TRUE(program.waitForFinished(120000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "no abort";
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_EQ(program.readAllStandardOutput(), QByteArray());
    const QString error = QString::fromUtf8(program.readAllStandardError());
    EXPECT_EQ(error.count(QLatin1Char('\n')), 1) << error.toStdString();
    EXPECT_TRUE(error.endsWith(QLatin1Char('\n'))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("qirvomorvalin-collect"))) << error.toStdString();
    EXPECT_TRUE(QDir(runtime_dir.path()).isEmpty()) << "nothing written";
  }
}

TEST(DesktopProgram, WithADisplayOpensItsWindow) {
  // Options are not read: the window opens as without them. Qt's messages
  // while it opens the display reach standard error once it is open.
  const ProgramRun run{QStringLiteral("offscreen"),
                       {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")},
                        {QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.plugin=true")}},
                       {QStringLiteral("--help"), QStringLiteral("-platform"), QStringLiteral("xcb")}};
  QTemporaryDir runtime_dir;
  QProcess program;
  program.setProcessEnvironment(environment_for(run, runtime_dir.path()));
  program.start(QStringLiteral(QM_DESKTOP_PROGRAM), run.arguments);
  ASSERT_TRUE(program.waitForStarted());
  // The window's created event writes the skin file: the sign that it is up.
  const QString skin_file = QDir(runtime_dir.path()).filePath(QString::fromLatin1(kSkinFileName));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!QFile::exists(skin_file) && program.state() == QProcess::Running &&
         std::chrono::steady_clock::now() < deadline) {
    program.waitForFinished(20);
  }
  EXPECT_TRUE(QFile::exists(skin_file));
  EXPECT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();
  program.kill();
  program.waitForFinished();
  const QByteArray error = program.readAllStandardError();
  EXPECT_FALSE(error.contains("qirvomorvalin-collect")) << error.toStdString();
  EXPECT_TRUE(error.contains("qt.qpa.plugin: ")) << error.toStdString();
}

}  // namespace
}  // namespace qm
