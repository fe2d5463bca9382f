// What the folder tree asks of its owner: row icons, the tool tip of a store header row, the news
// that a store's row is gone, and what to do with files dropped on the tree.
#pragma once

#include <QString>
#include <cstdint>

#include "engine/framework/IAssetStore.h"

class QMimeData;

class IStoreViewDelegate {
 public:
  virtual ~IStoreViewDelegate() = default;

  // The name of the image resource for a row of that folder type in a store of that type; an
  // unknown name leaves the row without an icon.
  virtual QString getFolderIconNameForFolderType(int32_t folderType, int32_t storeType) = 0;
  // The tool tip of a store's header row.
  virtual QString getTooltipForStore(ZentrelMIMEEngineCommon::IAssetStore* store) = 0;
  // Told after the store's row was taken out of the tree; the store may be released now.
  virtual void removedStoreFromView(ZentrelMIMEEngineCommon::IAssetStore* store) = 0;
  // Whether dragged files may be dropped on the tree. The default refuses every drop.
  virtual Qt::DropAction validateDrop(const QMimeData*) { return Qt::IgnoreAction; }
  virtual bool acceptDrop(const QMimeData*) { return false; }
  // Part of the conversation with the owner; the tree itself never sends it.
  virtual void performHeaderRowClickForStore(ZentrelMIMEEngineCommon::IAssetStore*) {}
};
