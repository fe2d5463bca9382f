/*
 * Draws and handles a tree row made of an optional check box, an icon, a styled title and a header
 * icon at the right. Drawing and hit testing work only from a frame and a Cell, and both divide
 * the frame with the same function, so that the box is clicked where it is drawn. For a view, the
 * model's roles are laid over a template cell before painting, sizing and handling events. A mouse
 * press is only remembered; the release on the same row writes the new check state to the model.
 */
#include "app/CheckBoxWithImageCell.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QtMath>
#include <algorithm>

namespace {

// The height of a row whose model gives no size.
constexpr int kDefaultRowHeight = 22;

// The parts of a row from left to right, each as high as the row. The check box part stays empty
// when the row has none.
struct Layout {
  QRectF checkBox;
  QRectF icon;
  QRectF title;
  QRectF header;
};

// Cuts `amount` points, or what is left when that is less, off the left of `rest`.
QRectF CutLeft(QRectF& rest, qreal amount) {
  // A negative amount cuts nothing. This happens for the title when less than kHeaderAreaWidth is
  // left; the header then gets at most what remains.
  amount = std::clamp<qreal>(amount, 0, rest.width());
  const QRectF slice(rest.x(), rest.y(), amount, rest.height());
  rest.setLeft(rest.left() + amount);
  return slice;
}

// In a row 22 high starting at x = 0, the check box takes 0 to 22, the icon 24 to 46, and the
// title starts at 50; without a check box the icon takes 0 to 22 and the title starts at 26. The
// title ends kHeaderAreaWidth before the right edge whatever headerWidth is. sizeHint adds up the
// same widths and must change with them.
Layout Divide(const QRectF& frame, bool drawCheckbox, qreal headerWidth) {
  const qreal h = frame.height();
  QRectF rest = frame;
  Layout layout;
  if (drawCheckbox) {
    layout.checkBox = CutLeft(rest, h);
    CutLeft(rest, 2);
  }
  layout.icon = CutLeft(rest, h);
  CutLeft(rest, 4);
  layout.title = CutLeft(rest, rest.width() - CheckBoxWithImageCell::kHeaderAreaWidth);
  layout.header = CutLeft(rest, headerWidth);
  return layout;
}

// The size is in device-independent units, so a high-density image takes no more room than a plain
// one. A null image gives an invalid size of -1 by -1, which IsEmpty reports as empty.
QSizeF SizeOf(const QPixmap& image) { return image.isNull() ? QSizeF() : image.deviceIndependentSize(); }

// An image of `size` in `box` of a row `h` high: offset by (h - its height) / 2 on both axes.
QRectF Place(const QRectF& box, const QSizeF& size, qreal h) {
  // An image 16 high in a row 22 high sits 3 below the top and 3 from the left of its box. One
  // taller than the row gets a negative offset and sticks out evenly above and below.
  const qreal offset = (h - size.height()) / 2;
  return QRectF(box.topLeft() + QPointF(offset, offset), size);
}

bool IsEmpty(const QRectF& rect) { return rect.width() <= 0 || rect.height() <= 0; }

// Whether the point lies in the rectangle, its top and left edges included.
bool MouseInRect(const QPointF& point, const QRectF& rect) {
  // The right and bottom edges are left out, so a point on the border of two adjoining rectangles
  // belongs to only one.
  return point.x() >= rect.left() && point.x() < rect.right() && point.y() >= rect.top() && point.y() < rect.bottom();
}

void DrawImage(QPainter* painter, const QRectF& target, const QPixmap& image) {
  // The source rectangle counts the image's own pixels and the target painter units, so the image
  // is scaled to fill the target.
  painter->drawPixmap(target, image, QRectF(image.rect()));
}

}  // namespace

CheckBoxWithImageCell::CheckBoxWithImageCell(QObject* parent) : QStyledItemDelegate(parent) {}

// Picks the image for the tick state: 1 is ticked, -1 partly ticked, and other values unticked. A
// partly ticked cell without a mixed image shows the unticked one.
const QPixmap& CheckBoxWithImageCell::CheckImage(const Cell& cell) {
  if (cell.objectValue == 1) return cell.alternateImage;
  if (cell.objectValue == -1 && !cell.mixedImage.isNull()) return cell.mixedImage;
  return cell.image;
}

void CheckBoxWithImageCell::drawWithFrame(QPainter* painter, const QRectF& frame) const { Draw(painter, frame, cell_); }

CheckBoxWithImageCell::CellHitResult CheckBoxWithImageCell::hitTestForEvent(const QPointF& point,
                                                                            const QRectF& frame) const {
  return HitTest(point, frame, cell_);
}

QPixmap CheckBoxWithImageCell::highlightedImageForImage(const QPixmap& image) {
  if (image.isNull()) return {};
  QImage darkened(image.size(), QImage::Format_ARGB32_Premultiplied);
  // Set before painting, so that the painter works in device-independent units and a high-density
  // image is copied at its full resolution.
  darkened.setDevicePixelRatio(image.devicePixelRatio());
  darkened.fill(Qt::transparent);
  QPainter painter(&darkened);
  painter.drawPixmap(QPointF(0, 0), image);
  // Black is laid only over what the image covers, and its alpha is kept: opaque white goes from
  // 255 to about 204, while the transparent surroundings stay transparent.
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(QRectF(QPointF(0, 0), image.deviceIndependentSize()), QColor::fromRgbF(0, 0, 0, 0.2f));
  painter.end();
  return QPixmap::fromImage(std::move(darkened));
}

// The copy takes the template cell's values but neither the parent nor a press in progress.
std::unique_ptr<CheckBoxWithImageCell> CheckBoxWithImageCell::copy() const {
  auto cell = std::make_unique<CheckBoxWithImageCell>();
  cell->cell_ = cell_;
  return cell;
}

void CheckBoxWithImageCell::Draw(QPainter* painter, const QRectF& frame, const Cell& cell) {
  const qreal h = frame.height();
  const Layout layout = Divide(frame, cell.drawCheckbox, kHeaderAreaWidth);
  const QPixmap& check = CheckImage(cell);

  if (!cell.icon.isNull()) DrawImage(painter, Place(layout.icon, SizeOf(cell.icon), h), cell.icon);
  // The header icon is drawn only where no check image is, so a row shows one or the other.
  if (!check.isNull() && cell.drawCheckbox) {
    DrawImage(painter, Place(layout.checkBox, SizeOf(check), h),
              cell.highlighted ? highlightedImageForImage(check) : check);
  } else if (!cell.headerIcon.isNull()) {
    // The header icon is scaled to a fixed square, whereas the other images keep their own size.
    const QRectF target = Place(layout.header, QSizeF(kHeaderIconSide, kHeaderIconSide), h);
    DrawImage(painter, target, cell.highlighted ? highlightedImageForImage(cell.headerIcon) : cell.headerIcon);
  }
  DrawStyledText(painter, layout.title, cell.attributedTitle);
}

CheckBoxWithImageCell::CellHitResult CheckBoxWithImageCell::HitTest(const QPointF& point, const QRectF& frame,
                                                                    const Cell& cell) {
  const qreal h = frame.height();
  const Layout layout = Divide(frame, cell.drawCheckbox, kHeaderHitWidth);
  if (!cell.drawCheckbox) {
    // Place puts the centre of a square h / 2 from the corner of its slice on both axes, so this
    // square and the drawn icon share a centre even when their sides differ. The rest of such a
    // row reports no hit.
    const QRectF square = Place(layout.header, QSizeF(kHeaderHitSide, kHeaderHitSide), h);
    return MouseInRect(point, square) ? NSCellHitTrackableArea : NSCellHitNone;
  }
  // Only the check box ticks: a press on the icon or the name selects the row, as in the
  // desktop's own trees, so that selecting a folder never changes what is exported.
  const QRectF active = Place(layout.checkBox, SizeOf(CheckImage(cell)), h);
  // Without a check image the rectangle is empty, so the whole row counts as content and cannot be
  // ticked with the mouse.
  if (!IsEmpty(active) && MouseInRect(point, active)) return NSCellHitTrackableArea;
  return MouseInRect(point, frame) ? NSCellHitContentArea : NSCellHitNone;
}

// Lays the model's values for the row over a copy of the template cell. A role for which the model
// returns nothing keeps the template's value.
CheckBoxWithImageCell::Cell CheckBoxWithImageCell::CellForRow(const QModelIndex& index,
                                                              const QStyleOptionViewItem& option) const {
  Cell row = cell_;
  if (const QVariant state = index.data(Qt::CheckStateRole); state.isValid()) {
    switch (state.toInt()) {
      case Qt::Checked:
        row.objectValue = 1;
        break;
      case Qt::PartiallyChecked:
        row.objectValue = -1;
        break;
      default:
        row.objectValue = 0;
        break;
    }
  }
  if (const QVariant icon = index.data(Qt::DecorationRole); icon.isValid()) {
    if (icon.typeId() == QMetaType::QIcon) {
      row.icon = icon.value<QIcon>().pixmap(option.decorationSize);
    } else {
      row.icon = icon.value<QPixmap>();
    }
  }
  if (const QVariant title = index.data(kAttributedTitleRole); title.isValid()) {
    row.attributedTitle = title.value<StyledText>();
  } else if (const QVariant text = index.data(Qt::DisplayRole); text.isValid()) {
    row.attributedTitle = {TextRun{text.toString(), TextStyle{option.font, option.palette.color(QPalette::Text)}}};
  }
  if (const QVariant draw = index.data(kDrawCheckboxRole); draw.isValid()) row.drawCheckbox = draw.toBool();
  if (const QVariant header = index.data(kHeaderIconRole); header.isValid()) row.headerIcon = header.value<QPixmap>();
  // The validity test matters because an unset pressedIndex_ would equal an invalid index.
  if (pressedIndex_.isValid() && pressedIndex_ == index) row.highlighted = true;
  // On a selected row every run of the title takes the selection's text colour, so that none is
  // drawn in a colour close to the selection's own (the blue count on the blue selection).
  if (option.state.testFlag(QStyle::State_Selected)) {
    row.backgroundStyle = kEmphasizedBackground;
    const QPalette::ColorGroup group =
        option.state.testFlag(QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
    for (TextRun& run : row.attributedTitle) run.style.color = option.palette.color(group, QPalette::HighlightedText);
  }
  return row;
}

void CheckBoxWithImageCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  // The view's own row background (selection, hover) first; the cell draws everything else.
  QStyleOptionViewItem background = option;
  // This takes the row's background from the model, but also its text, icon and features, which
  // are cleared again because Draw paints the contents itself.
  initStyleOption(&background, index);
  background.text.clear();
  background.icon = QIcon();
  background.features = QStyleOptionViewItem::None;
  const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, option.widget);

  // Saved and restored so that the smoothing hint does not carry over to whatever the view paints
  // next.
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  Draw(painter, option.rect, CellForRow(index, option));
  painter->restore();

  // The row the keyboard acts on: the style's focus frame, which some styles draw only once a key
  // has moved the focus; here it is always drawn while the view has the focus.
  if (option.state.testFlag(QStyle::State_HasFocus)) {
    QStyleOptionFocusRect focus;
    focus.QStyleOption::operator=(option);
    focus.state |= QStyle::State_KeyboardFocusChange;
    focus.backgroundColor =
        option.palette.color(option.state.testFlag(QStyle::State_Selected) ? QPalette::Highlight : QPalette::Base);
    style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, option.widget);
  }
}

QSize CheckBoxWithImageCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (const QVariant size = index.data(Qt::SizeHintRole); size.isValid()) return size.toSize();
  const Cell row = CellForRow(index, option);
  const qreal h = kDefaultRowHeight;
  // At the default height, a row with a check box needs 22 + 2 + 22 + 4 = 50 plus the title and
  // the header area; one without needs 26 plus these.
  const qreal width =
      (row.drawCheckbox ? h + 2 : 0) + h + 4 + NaturalSize(row.attributedTitle).width() + kHeaderAreaWidth;
  return QSize(qCeil(width), kDefaultRowHeight);
}

// Returns true when the event was used here. The keyboard toggles at once, while the mouse needs a
// press and a release on the active part of the same row.
bool CheckBoxWithImageCell::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) {
  const QEvent::Type type = event->type();
  if (type == QEvent::KeyPress) {
    // Space (or Select) on the current row toggles its check box, as a click does.
    const int key = static_cast<const QKeyEvent*>(event)->key();
    if ((key != Qt::Key_Space && key != Qt::Key_Select) || !index.isValid()) return false;
    const Cell row = CellForRow(index, option);
    if (!row.drawCheckbox) return false;
    // Only a fully ticked row is unticked; an unticked (0) or partly ticked (-1) one becomes
    // ticked.
    model->setData(index, row.objectValue == 1 ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    return true;
  }
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease)
    return false;
  const auto* mouse = static_cast<const QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton || !index.isValid()) return false;
  const Cell row = CellForRow(index, option);
  const bool onActivePart = HitTest(mouse->position(), option.rect, row) == NSCellHitTrackableArea;

  // The second press of a double click arrives as MouseButtonDblClick. It counts as a press, or
  // quick clicking would lose every second toggle.
  if (type != QEvent::MouseButtonRelease) {
    if (!onActivePart) return false;
    pressedIndex_ = index;
    return true;
  }
  // No press began on an active part, so dragging onto a check box from elsewhere does not tick
  // it. The persistent index is also invalid when the pressed row was removed in the meantime.
  if (!pressedIndex_.isValid()) return false;
  const QPersistentModelIndex pressed = pressedIndex_;
  // Cleared before the model is written, so that a repaint caused by the write no longer shows the
  // row as pressed.
  pressedIndex_ = QPersistentModelIndex();
  if (pressed != index) {
    // The view repaints the row under the release; the pressed one loses its highlight here.
    if (auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget))) view->update(pressed);
    return true;
  }
  // A row without a check box also gets here, through its header square; its model receives the
  // click as a change of the check state.
  if (onActivePart) model->setData(index, row.objectValue == 1 ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
  return true;
}

QPixmap StyleCheckBoxImage(bool on, const QWidget* widget) {
  return StyleCheckBoxImage(on ? Qt::Checked : Qt::Unchecked, widget);
}

// Paints the style's own check box into an image for the given state. Without a widget, the
// application's style and pixel ratio are used.
QPixmap StyleCheckBoxImage(Qt::CheckState state, const QWidget* widget) {
  const QStyle* style = widget ? widget->style() : QApplication::style();
  QStyleOptionButton option;
  option.state = QStyle::State_Enabled;
  switch (state) {
    case Qt::Checked:
      option.state |= QStyle::State_On;
      break;
    case Qt::PartiallyChecked:
      option.state |= QStyle::State_NoChange;
      break;
    default:
      option.state |= QStyle::State_Off;
      break;
  }
  const int width = style->pixelMetric(QStyle::PM_IndicatorWidth, &option, widget);
  const int height = style->pixelMetric(QStyle::PM_IndicatorHeight, &option, widget);
  option.rect = QRect(0, 0, width, height);
  const qreal ratio = widget ? widget->devicePixelRatioF() : qApp->devicePixelRatio();
  // The image is allocated in physical pixels: a 16 by 16 box at ratio 2 gets 32 by 32 pixels, and
  // the ratio set next lets the style still paint in 16 by 16 units.
  QPixmap image(QSize(width, height) * ratio);
  image.setDevicePixelRatio(ratio);
  // A new pixmap's contents are undefined, so it is cleared before the style paints a box that may
  // not cover it all.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, widget);
  painter.end();
  return image;
}
