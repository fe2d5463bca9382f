// The payload of one row of the folder tree: the engine folder it shows, the row's check-box state,
// the folder type, the unit count and label of the moment the row was made, and the icon the view
// caches on first display.
#pragma once

#include <QPixmap>
#include <QString>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>

#include "app/StyledText.h"
#include "app/TreeNode.h"
#include "engine/framework/IAssetFolder.h"

// The size text of a byte count (Utilities::FileSizeText): 500 gives "0.5 KB", 1048576 "1.0 MB",
// -5 "-5 BYTES". A null text for no value.
QString FileSizeToString(std::optional<double> bytes);

// The two text styles of every row label, made on first use and kept for the life of the process.
// REQUIRES: a QGuiApplication exists.
const TextStyle& FolderNameStyle();   // the system font at its size, the standard text colour
const TextStyle& FolderCountStyle();  // the bold system font at 12 points, blue

class FolderNodeData : public TreeNodeData {
 public:
  using FolderPtr = boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>;

  // A selected row of the folder: its type (a plain folder shown as a mail folder), its unit count
  // and its label, the name followed by a count run when the count is 1 or more. A store's root
  // folder is labelled "<store name> – <last name of the store's source path>", so that the row
  // says which profile or folder it shows. The count run reads "  [<size text>]" for stores whose
  // units are bytes (mbox files and mailbox archives), else "  [<count>]". An empty pointer gives a
  // row of type 0 with no label.
  // REQUIRES: a QGuiApplication exists.
  explicit FolderNodeData(FolderPtr folder);
  ~FolderNodeData() override = default;

  // The wrapped folder; never changes, so any thread may ask.
  FolderPtr getFolder() const { return _assetFolder; }

  int32_t folderType() const { return folderType_; }
  void setFolderType(int32_t type) { folderType_ = type; }
  bool isSelected() const { return isSelected_; }
  void setIsSelected(bool selected) { isSelected_ = selected; }
  const QPixmap& iconRep() const { return iconRep_; }
  void setIconRep(const QPixmap& icon) { iconRep_ = icon; }
  int64_t contentCount() const { return contentCount_; }
  void setContentCount(int64_t count) { contentCount_ = count; }
  const StyledText& attributedDescription() const { return attributedDescription_; }
  void setAttributedDescription(const StyledText& label) { attributedDescription_ = label; }

  // "<folder name> [<count>]", or the name alone for a negative count. Always the folder's own
  // name, also for a store's root.
  QString description() const override;

 private:
  // Declared first so that it is released last, after the icon and the label.
  const FolderPtr _assetFolder;
  bool isSelected_ = true;
  int32_t folderType_ = 0;
  QPixmap iconRep_;
  int64_t contentCount_ = 0;
  StyledText attributedDescription_;
};
