/*
 * Tests the desktop program's identity and what the built program does with and without a display.
 * The identity test calls app_set_identity, checks the name, version and desktop file name against
 * the desktop entry and icon files under QM_SOURCE_DIR's data directory, then checks that a
 * MainWindow's icon holds exactly the seven PNG sizes. The process tests start QM_DESKTOP_PROGRAM
 * with an environment from environment_for, which strips the display variables and points
 * XDG_RUNTIME_DIR at a fresh temporary directory. Without a display they expect exit code 1 and
 * one line on standard error; with the offscreen platform they wait for the skin file the window
 * writes.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <locale.h>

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

// Files are looked up in the source tree's data directory, the one QM_SOURCE_DIR names, so the
// checks cover the files that ship with the build.
QString data_path(const QString& name) {
  return QDir(qEnvironmentVariable("QM_SOURCE_DIR")).filePath(QStringLiteral("data/") + name);
}

// The keys of the [Desktop Entry] group of a desktop file.
QString desktop_entry_value(const QString& path, const char* key) {
  QFile file(path);
  // Sentinel values make a failed EXPECT_EQ show why no value was read rather than an empty
  // string.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return QStringLiteral("<unreadable>");
  // The '=' belongs to the prefix so that "Icon" does not also match a line such as "IconName=…".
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

  // These sizes must match both the PNG files in data/icons and what the resource ":/icon" holds,
  // which app_set_identity loads in full.
  const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256};
  for (const int size : sizes) {
    EXPECT_TRUE(
        QFile::exists(data_path(QStringLiteral("icons/%1x%1.png").arg(size))))
        << "the installed PNG of size " << size;
  }
  RecordingShell shell;
  QTemporaryDir skin_dir;
  MainWindow window(shell, skin_dir.path());
  // The window's icon comes from QApplication::setWindowIcon in app_set_identity, so this shows
  // that the identity reaches the windows.
  const QIcon icon = window.windowIcon();
  ASSERT_FALSE(icon.isNull()) << "the window wears the program's icon";
  QList<QSize> expected;
  for (const int size : sizes) expected.append(QSize(size, size));
  QList<QSize> available = icon.availableSizes();
  // availableSizes gives no order, and every size is square, so sorting by width is enough to
  // compare with `expected`.
  std::sort(available.begin(), available.end(),
            [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
  EXPECT_EQ(available, expected);
  for (const QSize& size : expected) {
    // pixmap returns no larger size than the icon holds, so an exact match for each size shows
    // that the PNG is really there.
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
  // Every run starts with no display unless its own changes add one back.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    environment.remove(QString::fromLatin1(name));
  }
  // A fresh runtime directory lets wrote_nothing see any file the program leaves behind, and lets
  // the offscreen test find the skin file there.
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir);
  for (const auto& [name, value] : run.environment) {
    // For example, locale_run passes "" for LC_ALL and QString() for LC_MESSAGES, and both are
    // removed here rather than set empty.
    if (value.isEmpty()) {
      environment.remove(name);
    } else {
      environment.insert(name, value);
    }
  }
  return environment;
}

// What a run of the program without a display left behind.
struct Ended {
  // These defaults stand for a run that did not end within the wait, so every expectation on them
  // fails.
  QProcess::ExitStatus status = QProcess::CrashExit;
  int exit_code = -1;
  QByteArray out;
  QString error;
  bool wrote_nothing = false;  // the runtime directory stayed empty
};

Ended run_to_the_end(const ProgramRun& run) {
  QTemporaryDir runtime_dir;
  QProcess program;
  program.setProcessEnvironment(environment_for(run, runtime_dir.path()));
  program.start(QStringLiteral(QM_DESKTOP_PROGRAM), run.arguments);
  Ended ended;
  // Two minutes, for slow or sanitized builds.
  if (!program.waitForFinished(120000)) return ended;
  ended.status = program.exitStatus();
  ended.exit_code = program.exitCode();
  ended.out = program.readAllStandardOutput();
  ended.error = QString::fromUtf8(program.readAllStandardError());
  // Checked before the QTemporaryDir is removed when this function returns.
  ended.wrote_nothing = QDir(runtime_dir.path()).isEmpty();
  return ended;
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
    const Ended ended = run_to_the_end(run);
    // NormalExit means the fatal message ended in app.cc's std::_Exit(1), not in Qt's abort.
    EXPECT_EQ(ended.status, QProcess::NormalExit) << "no abort";
    EXPECT_EQ(ended.exit_code, 1);
    EXPECT_EQ(ended.out, QByteArray());
    // Exactly one line shows that the held Qt messages were dropped and only the program's own
    // line was written.
    EXPECT_EQ(ended.error.count(QLatin1Char('\n')), 1) << ended.error.toStdString();
    EXPECT_TRUE(ended.error.endsWith(QLatin1Char('\n'))) << ended.error.toStdString();
    EXPECT_TRUE(ended.error.contains(QStringLiteral("qirvomorvalin-collect")))
        << ended.error.toStdString();
    EXPECT_TRUE(ended.wrote_nothing);
  }
}

// The line comes from the build's message catalogues, for the locale the
// environment names, as gettext chooses it (LANGUAGE counts only outside the
// C locale).
TEST(DesktopProgram, SaysThereIsNoDisplayInTheUsersLanguage) {
  // Without these locales, gettext would fall back to the untranslated line and the Chinese cases
  // would fail for the wrong reason.
  for (const char* locale : {"zh_CN.UTF-8", "en_US.UTF-8"}) {
    const locale_t found = newlocale(LC_ALL_MASK, locale, nullptr);
    ASSERT_NE(found, nullptr) << "the locale " << locale
                              << " is missing here; scripts/setup generates it";
    freelocale(found);
  }
  const QString english = QStringLiteral(
      "qirvomorvalin: no display can be opened here; "
      "qirvomorvalin-collect collects from a terminal without one\n");
  const QString chinese = QStringLiteral(
      "qirvomorvalin: 此处无法打开显示；"
      "qirvomorvalin-collect 可在没有显示的终端中采集\n");
  const auto locale_run = [](const char* name, const char* lc_all, const char* lang,
                             const char* language) {
    return ProgramRun{QString::fromUtf8(name),
                      {{QStringLiteral("LC_ALL"), QString::fromUtf8(lc_all)},
                       {QStringLiteral("LC_MESSAGES"), QString()},
                       {QStringLiteral("LANG"), QString::fromUtf8(lang)},
                       {QStringLiteral("LANGUAGE"), QString::fromUtf8(language)}},
                      {}};
  };
  // LC_ALL outranks LANG, and LANGUAGE's list outranks both except in the C locale, where the "C"
  // case stays English despite zh_CN.
  const std::vector<std::pair<ProgramRun, QString>> cases = {
      {locale_run("no locale", "", "", ""), english},
      {locale_run("C", "", "C", "zh_CN"), english},
      {locale_run("American English", "", "en_US.UTF-8", ""), english},
      {locale_run("simplified Chinese", "", "zh_CN.UTF-8", ""), chinese},
      {locale_run("simplified Chinese over English", "zh_CN.UTF-8", "en_US.UTF-8", ""), chinese},
      {locale_run("Singapore's simplified Chinese first", "", "en_US.UTF-8", "zh_SG:en"), chinese},
      {locale_run("English first", "", "zh_CN.UTF-8", "en"), english},
  };
  for (const auto& [run, line] : cases) {
    SCOPED_TRACE(run.name.toStdString());
    const Ended ended = run_to_the_end(run);
    EXPECT_EQ(ended.exit_code, 1);
    EXPECT_EQ(ended.error, line);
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
  // Polls in 20 ms steps until the window is up, the program ends, or the two minutes run out.
  while (!QFile::exists(skin_file) && program.state() == QProcess::Running &&
         std::chrono::steady_clock::now() < deadline) {
    program.waitForFinished(20);
  }
  EXPECT_TRUE(QFile::exists(skin_file));
  // A program that exited here failed to keep its window open; its standard error is printed to
  // show why.
  EXPECT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();
  // The program ends only from its window's close handler, so the test kills it.
  program.kill();
  program.waitForFinished();
  const QByteArray error = program.readAllStandardError();
  EXPECT_FALSE(error.contains("qirvomorvalin-collect")) << error.toStdString();
  EXPECT_TRUE(error.contains("qt.qpa.plugin: ")) << error.toStdString();
}

}  // namespace
}  // namespace qm
