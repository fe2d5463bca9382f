// A drop target for one folder: a drag is accepted only while it carries exactly one path naming
// an existing folder, and the dropped folder's path goes to the handler.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>

class QMimeData;

class MailDBViewDnD : public QWidget {
 public:
  using PathHandler = std::function<void(const QString&)>;

  explicit MailDBViewDnD(QWidget* parent = nullptr);

  void setController(PathHandler handler) { controller_ = std::move(handler); }

  // Whether a drag carrying `data` may be dropped: exactly one local path, an existing folder.
  static bool AcceptsDrop(const QMimeData* data);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  PathHandler controller_;
};
