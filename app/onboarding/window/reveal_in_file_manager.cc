/*
 * Tries the session bus first and falls back to one detached xdg-open per item, so an absent bus,
 * an invalid interface and a failed call all end in the same last loop.
 */
#include "app/onboarding/window/reveal_in_file_manager.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace riduve {

void revealInFileManager(const std::vector<std::filesystem::path>& items) {
  if (items.empty()) return;
  QStringList uris;
  // ShowItems takes URIs, hence the file URLs; the fallback works from the plain paths.
  for (const auto& item : items) uris << QUrl::fromLocalFile(QString::fromStdString(item.string())).toString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusInterface manager(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                           QStringLiteral("org.freedesktop.FileManager1"), bus);
    if (manager.isValid()) {
      const QDBusMessage reply = manager.call(QStringLiteral("ShowItems"), uris, QString());
      // Only a proper reply ends the function here. An error message, which a timed-out call also
      // yields, goes on to the fallback.
      if (reply.type() == QDBusMessage::ReplyMessage) return;
    }
  }
  // Each path is one argument: nothing in it reaches a shell.
  for (const auto& item : items)
    QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(item.parent_path().string())});
}

}  // namespace riduve
