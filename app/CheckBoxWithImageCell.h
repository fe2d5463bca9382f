// The cell of the folder tree: draws one row as a check box, the folder's icon and its styled
// label side by side, or, on a store header row, the icon, the label and a close icon at the right
// end instead of the check box; and decides which part of a row reacts to a mouse press.
//
// The cell works as a check box. Its object value is the check-box state (1 on, 0 off, -1 mixed);
// `image` is the picture of the off state, `alternateImage` that of the on state and `mixedImage`
// that of the mixed state (without one, the mixed state shows `image`).
//
// Row layout, cut from the left of the frame (x, y, w, h), every piece of full height: the check
// box (h by h, only when the check box is drawn) and a gap of 2, the icon box (h by h) and a gap
// of 4, the title box (what is left, less 40), and the header area (the rest: 40 for drawing,
// its first 24 for hit testing). An image is placed in its box at its own size, offset by
// (h - its height) / 2 on both axes.
//
// As a view's item delegate the cell draws and hit-tests every row with the values the model
// gives for that row (the roles below), falling back to its own values for those the model does
// not give; a press and release on an active part (the check box, or a header row's close
// square), or Space on the current row, toggles the row's check state; a press elsewhere is the
// view's (it selects the row). A selected row's title is drawn in the selection's text colour, and the row
// that has the keyboard focus is framed.
#pragma once

#include <QPersistentModelIndex>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <memory>

#include "app/StyledText.h"

class CheckBoxWithImageCell : public QStyledItemDelegate {
 public:
  // Hit-test answers.
  enum CellHitResult : int {
    NSCellHitNone = 0,
    NSCellHitContentArea = 1,
    NSCellHitTrackableArea = 4,
  };

  // The item data roles from which a row is drawn, besides Qt::CheckStateRole (the object value)
  // and Qt::DecorationRole (the icon, a QPixmap or QIcon).
  static constexpr int kAttributedTitleRole = Qt::UserRole + 0x159;   // StyledText; else Qt::DisplayRole
  static constexpr int kDrawCheckboxRole = kAttributedTitleRole + 1;  // bool
  static constexpr int kHeaderIconRole = kAttributedTitleRole + 2;    // QPixmap

  // The background style of a selected row.
  static constexpr int kEmphasizedBackground = 1;

  // The width of the header area that drawing and hit testing use, and the size at which the
  // close icon is drawn and reacts.
  static constexpr qreal kHeaderAreaWidth = 40;
  static constexpr qreal kHeaderHitWidth = 24;
  static constexpr qreal kHeaderIconSide = 20;
  static constexpr qreal kHeaderHitSide = 24;

  // Title truncated at the tail, selectable, no header icon, the check box drawn.
  explicit CheckBoxWithImageCell(QObject* parent = nullptr);

  void setIcon(const QPixmap& icon) { cell_.icon = icon; }
  const QPixmap& getIcon() const { return cell_.icon; }
  void setHeaderIcon(const QPixmap& icon) { cell_.headerIcon = icon; }
  const QPixmap& headerIcon() const { return cell_.headerIcon; }
  void setDrawCheckbox(bool draw) { cell_.drawCheckbox = draw; }
  bool drawCheckbox() const { return cell_.drawCheckbox; }

  // The values a check box cell has of its own.
  void setAttributedTitle(const StyledText& title) { cell_.attributedTitle = title; }
  const StyledText& attributedTitle() const { return cell_.attributedTitle; }
  void setObjectValue(int value) { cell_.objectValue = value; }
  int objectValue() const { return cell_.objectValue; }
  void setImage(const QPixmap& image) { cell_.image = image; }
  const QPixmap& image() const { return cell_.image; }
  void setAlternateImage(const QPixmap& image) { cell_.alternateImage = image; }
  const QPixmap& alternateImage() const { return cell_.alternateImage; }
  void setMixedImage(const QPixmap& image) { cell_.mixedImage = image; }
  const QPixmap& mixedImage() const { return cell_.mixedImage; }
  void setHighlighted(bool highlighted) { cell_.highlighted = highlighted; }
  bool isHighlighted() const { return cell_.highlighted; }
  // 0, the normal style, keeps the title's own colours; the view draws a selected row in the
  // emphasized style (kEmphasizedBackground), whose title takes the selection's text colour.
  void setBackgroundStyle(int style) { cell_.backgroundStyle = style; }
  int backgroundStyle() const { return cell_.backgroundStyle; }
  Qt::TextElideMode lineBreakMode() const { return Qt::ElideRight; }
  bool isSelectable() const { return true; }

  // Draws the row in `frame`: the icon; the check image for the object value (darkened while
  // highlighted) when the check box is drawn and there is one, otherwise the header icon at 20 by
  // 20 when there is one; then the title in the title box.
  void drawWithFrame(QPainter* painter, const QRectF& frame) const;
  // Which part of the row in `frame` the point hits. With the check box: NSCellHitTrackableArea
  // inside the check image, else the base answer (NSCellHitContentArea inside the frame, the icon
  // and the title included, NSCellHitNone outside). Without it (a header row):
  // NSCellHitTrackableArea inside the 24 by 24 close square, else NSCellHitNone.
  CellHitResult hitTestForEvent(const QPointF& point, const QRectF& frame) const;
  // The image darkened by black at 0.2 opacity over its own pixels only; null for null.
  static QPixmap highlightedImageForImage(const QPixmap& image);

  // A new cell with this cell's values; the two icons are shared with it.
  std::unique_ptr<CheckBoxWithImageCell> copy() const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 protected:
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 private:
  struct Cell {
    QPixmap icon;
    bool drawCheckbox = true;
    QPixmap headerIcon;
    StyledText attributedTitle;
    int objectValue = 0;
    QPixmap image;
    QPixmap alternateImage;
    QPixmap mixedImage;
    bool highlighted = false;
    int backgroundStyle = 0;
  };

  // The check image of the cell's object value.
  static const QPixmap& CheckImage(const Cell& cell);
  static void Draw(QPainter* painter, const QRectF& frame, const Cell& cell);
  static CellHitResult HitTest(const QPointF& point, const QRectF& frame, const Cell& cell);
  // This cell's values overlaid with those the model gives for the row.
  Cell CellForRow(const QModelIndex& index, const QStyleOptionViewItem& option) const;

  Cell cell_;
  // The row pressed on an active part, drawn highlighted until the button is released.
  QPersistentModelIndex pressedIndex_;
};

// The style's check-box picture for the on or off state, at the style's indicator size.
QPixmap StyleCheckBoxImage(bool on, const QWidget* widget = nullptr);
// The same for a state, the mixed one included.
QPixmap StyleCheckBoxImage(Qt::CheckState state, const QWidget* widget = nullptr);
