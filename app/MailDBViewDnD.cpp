/*
 * Takes a dropped folder and hands its local path to the handler, applying the same test,
 * AcceptsDrop, on each move and once more at the drop.
 */
#include "app/MailDBViewDnD.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>

MailDBViewDnD::MailDBViewDnD(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }

bool MailDBViewDnD::AcceptsDrop(const QMimeData* data) {
  if (!data || !data->hasUrls()) return false;
  const QList<QUrl> urls = data->urls();
  // The size test comes first, as first() needs a list that is not empty.
  return urls.size() == 1 && urls.first().isLocalFile() && QFileInfo(urls.first().toLocalFile()).isDir();
}

void MailDBViewDnD::dragEnterEvent(QDragEnterEvent* event) {
  // Judged on every move, as the drag may change while it is over the view.
  event->accept();
}

void MailDBViewDnD::dragMoveEvent(QDragMoveEvent* event) {
  if (AcceptsDrop(event->mimeData())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void MailDBViewDnD::dropEvent(QDropEvent* event) {
  // The folder may have vanished since the last move.
  if (!AcceptsDrop(event->mimeData())) {
    event->ignore();
    return;
  }
  // A copy, so that the drag's source has no reason to remove its folder.
  event->setDropAction(Qt::CopyAction);
  event->accept();
  if (controller_) controller_(event->mimeData()->urls().first().toLocalFile());
}
