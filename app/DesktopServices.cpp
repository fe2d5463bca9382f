#include "app/DesktopServices.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <utility>
#include <vector>

namespace {

// The openers of the desktop, in the order they are tried: the freedesktop one, then GLib's.
const std::vector<std::pair<QString, QStringList>>& Openers() {
  static const std::vector<std::pair<QString, QStringList>> openers = {
      {QStringLiteral("xdg-open"), {}},
      {QStringLiteral("gio"), {QStringLiteral("open")}},
  };
  return openers;
}

// Starts opener `index` on `path`; a missing one hands on to the next, the last to `failed`.
void RunOpener(size_t index, const QString& path, DesktopFailure failed) {
  if (index >= Openers().size()) {
    if (failed) failed();
    return;
  }
  // Owned by the application, so that an opener still running at the end is not left behind.
  auto* process = new QProcess(QCoreApplication::instance());
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, index, path, failed](QProcess::ProcessError error) {
                     if (error != QProcess::FailedToStart) return;
                     process->deleteLater();
                     RunOpener(index + 1, path, failed);
                   });
  QObject::connect(process, &QProcess::finished, process, [process, failed](int exitCode, QProcess::ExitStatus status) {
    process->deleteLater();
    if ((status != QProcess::NormalExit || exitCode != 0) && failed) failed();
  });
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  const auto& [program, arguments] = Openers()[index];
  process->start(program, arguments + QStringList{path});
}

}  // namespace

void RevealInFileManager(const QString& path, DesktopFailure failed) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    OpenWithDefaultApplication(path, std::move(failed));
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  // Asynchronous, so that a slow or absent file manager never stalls the window; the bus starts
  // an activatable file manager itself, and only an error falls back to opening the folder.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [path, failed = std::move(failed)](QDBusPendingCallWatcher* finished) {
                     if (finished->isError()) OpenWithDefaultApplication(path, failed);
                     finished->deleteLater();
                   });
}

void OpenWithDefaultApplication(const QString& path, DesktopFailure failed) { RunOpener(0, path, std::move(failed)); }
