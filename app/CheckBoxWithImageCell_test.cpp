/*
 * Checks the cell's drawing and hit testing at two levels. The first tests call the cell directly:
 * flat coloured squares stand for its pictures, the row is drawn into a transparent image, and
 * single pixels tell which picture landed where. The fixture's tests then put the cell into a
 * shown tree view as its delegate and send mouse events to the viewport, reading the result from
 * the model's check state and the view's selection. Expected positions follow from the row height
 * h, so a changed layout constant shows up as a shifted pixel or a missed click.
 */
#include "app/CheckBoxWithImageCell.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include "app/testing/QtApplicationEnvironment.h"

namespace {

using Hit = CheckBoxWithImageCell::CellHitResult;

// One opaque colour throughout, so a single pixel read inside the picture is enough to identify
// it.
QPixmap Square(int side, QColor color) {
  QPixmap image(side, side);
  image.fill(color);
  return image;
}

// Black is kept for the title alone; the truncation test below finds the label by looking for
// black pixels.
StyledText Title(const QString& text) { return {TextRun{text, TextStyle{QFont(), Qt::black}}}; }

// A cell as the folder tree fills it: a 16-point check box picture for each state, an 18-point
// icon and a short title.
void Fill(CheckBoxWithImageCell& cell) {
  // No mixed picture is set, so state -1 falls back to this red one. Each picture has its own
  // colour so that a pixel names its source.
  cell.setImage(Square(16, Qt::red));
  cell.setAlternateImage(Square(16, Qt::green));
  cell.setIcon(Square(18, Qt::blue));
  cell.setAttributedTitle(Title("Inbox"));
}

// The cell drawn into a transparent image of the frame's size.
QImage Drawn(const CheckBoxWithImageCell& cell, const QSize& size) {
  QImage image(size, QImage::Format_ARGB32);
  // With a transparent ground, alpha 0 at a pixel proves that the cell drew nothing there.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  cell.drawWithFrame(&painter, QRectF(QPointF(0, 0), size));
  // The painter refers to this local image, so painting ends before the image is returned.
  painter.end();
  return image;
}

// Pins the defaults that the tests below and the view fixture build on, above all that the check
// box is drawn unless switched off.
TEST(CheckBoxWithImageCell, ANewCell) {
  const CheckBoxWithImageCell cell;
  EXPECT_TRUE(cell.drawCheckbox());
  EXPECT_TRUE(cell.headerIcon().isNull());
  EXPECT_TRUE(cell.getIcon().isNull());
  EXPECT_EQ(cell.lineBreakMode(), Qt::ElideRight);
  EXPECT_TRUE(cell.isSelectable());
}

TEST(CheckBoxWithImageCell, HitAreasOfACheckBoxRow) {
  CheckBoxWithImageCell cell;
  Fill(cell);
  const QRectF frame(10, 100, 300, 22);
  // Check box picture at x 13..29, y 103..119; icon box from 10 + 22 + 2 = 34, its image at
  // 36..54, y 102..120; title box from 34 + 22 + 4 = 60.
  const qreal titleEnd = 60 + NaturalSize(cell.attributedTitle()).width();
  // The points sit in pairs on either side of an edge. Left and top edges belong to an area, right
  // and bottom ones do not: 28.9 is still in the check picture and 29 is not, and 310 = 10 + 300
  // is already outside the frame.
  const struct {
    QPointF point;
    Hit hit;
  } cases[] = {
      {{13, 103}, Hit::NSCellHitTrackableArea},
      {{28.9, 118.9}, Hit::NSCellHitTrackableArea},
      {{12.9, 110}, Hit::NSCellHitContentArea},
      {{29, 110}, Hit::NSCellHitContentArea},
      // The icon and the name select the row; only the check box ticks.
      {{36, 102}, Hit::NSCellHitContentArea},
      {{60, 111}, Hit::NSCellHitContentArea},
      {{titleEnd - 0.5, 105}, Hit::NSCellHitContentArea},
      {{titleEnd + 1, 105}, Hit::NSCellHitContentArea},  // between the label's end and the header area
      {{295, 110}, Hit::NSCellHitContentArea},
      {{309.9, 121.9}, Hit::NSCellHitContentArea},
      {{310, 110}, Hit::NSCellHitNone},
      {{9, 110}, Hit::NSCellHitNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cell.hitTestForEvent(c.point, frame), c.hit) << c.point.x() << "," << c.point.y();

  // Without the check box the icon starts at the frame's left edge.
  cell.setDrawCheckbox(false);
  cell.setHeaderIcon(Square(20, Qt::gray));
  // The same point ticked the row above. It now lies on the icon, which moved to x 12..30, and a
  // header row answers only for its close square at the far right.
  EXPECT_EQ(cell.hitTestForEvent({13, 103}, frame), Hit::NSCellHitNone);
}

TEST(CheckBoxWithImageCell, CloseSquareOfAHeaderRow) {
  CheckBoxWithImageCell cell;
  Fill(cell);
  cell.setDrawCheckbox(false);
  // The picture is far larger than the 20 points it is drawn at, so the pixel checks below also
  // prove that it is scaled.
  cell.setHeaderIcon(Square(64, Qt::gray));
  // A 36-point row 300 wide: title box 36 + 4 .. 260, header area from 260; the close square
  // 24 wide from 266, y 6..30.
  const QRectF frame(0, 0, 300, 36);
  // The reacting square is wider than the drawn icon: (36 - 24) / 2 = 6 puts it at 266..290, while
  // the icon covers 268..288. A press up to 2 points beside the icon therefore still counts.
  const struct {
    QPointF point;
    Hit hit;
  } cases[] = {
      {{266, 6}, Hit::NSCellHitTrackableArea},  {{289.9, 29.9}, Hit::NSCellHitTrackableArea},
      {{278, 18}, Hit::NSCellHitTrackableArea}, {{265.9, 18}, Hit::NSCellHitNone},
      {{290, 18}, Hit::NSCellHitNone},          {{278, 5.9}, Hit::NSCellHitNone},
      {{278, 30}, Hit::NSCellHitNone},          {{45, 18}, Hit::NSCellHitNone},  // the title
      {{10, 10}, Hit::NSCellHitNone},                                            // the icon
  };
  for (const auto& c : cases)
    EXPECT_EQ(cell.hitTestForEvent(c.point, frame), c.hit) << c.point.x() << "," << c.point.y();

  // The close icon is drawn 20 by 20, 8 points into the header area.
  const QImage image = Drawn(cell, QSize(300, 36));
  // Offset (36 - 20) / 2 = 8, so the icon's first column is 260 + 8 = 268 and its last 268 + 20 -
  // 1 = 287. The columns 267 and 288 must stay empty.
  EXPECT_EQ(image.pixelColor(268, 8), QColor(Qt::gray));
  EXPECT_EQ(image.pixelColor(287, 27), QColor(Qt::gray));
  EXPECT_EQ(image.pixelColor(267, 18).alpha(), 0);
  EXPECT_EQ(image.pixelColor(288, 18).alpha(), 0);
  // The icon at the left edge, offset by (36 - 18) / 2.
  EXPECT_EQ(image.pixelColor(9, 9), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(8, 9).alpha(), 0);
}

TEST(CheckBoxWithImageCell, CheckPictureFollowsTheState) {
  CheckBoxWithImageCell cell;
  Fill(cell);
  const struct {
    int value;
    QColor drawn;
  } cases[] = {{1, Qt::green}, {0, Qt::red}, {-1, Qt::red}};
  for (const auto& c : cases) {
    cell.setObjectValue(c.value);
    // In a row 22 high the check picture covers 3..19, so (11, 11) is near its centre. The icon
    // box starts at 24 and its 18-point picture at 24 + (22 - 18) / 2 = 26.
    const QImage image = Drawn(cell, QSize(300, 22));
    EXPECT_EQ(image.pixelColor(11, 11), c.drawn) << c.value;
    EXPECT_EQ(image.pixelColor(26, 11), QColor(Qt::blue)) << "the icon starts h + 2 points in";
    EXPECT_EQ(image.pixelColor(25, 11).alpha(), 0);
  }
  cell.setObjectValue(0);
  cell.setHighlighted(true);
  // Black at 0.2 opacity leaves 0.8 of the red: 255 * 0.8 = 204.
  EXPECT_EQ(Drawn(cell, QSize(300, 22)).pixelColor(11, 11), QColor(204, 0, 0)) << "darkened while pressed";
}

TEST(CheckBoxWithImageCell, WithoutACheckPictureTheHeaderIconIsDrawn) {
  CheckBoxWithImageCell cell;
  Fill(cell);
  cell.setHeaderIcon(Square(20, Qt::gray));
  EXPECT_EQ(Drawn(cell, QSize(300, 22)).pixelColor(270, 11).alpha(), 0) << "not while the check box is drawn";
  // The state is 0, so removing the off picture leaves the cell without a check image although the
  // check box is still switched on; that is the case in which the header icon takes over.
  cell.setImage(QPixmap());
  const QImage image = Drawn(cell, QSize(300, 22));
  EXPECT_EQ(image.pixelColor(11, 11).alpha(), 0);
  EXPECT_EQ(image.pixelColor(262, 11), QColor(Qt::gray)) << "20 wide, 1 point into the header area at 260";
}

TEST(CheckBoxWithImageCell, TitleStaysOutOfTheLast40Points) {
  // The title is the only black ink of the row.
  const auto titleInk = [](const QImage& image, int from, int to) {
    for (int x = from; x < to; ++x)
      for (int y = 0; y < image.height(); ++y) {
        const QColor pixel = image.pixelColor(x, y);
        // Untouched pixels are also 0, 0, 0, so the alpha test is what separates ink from empty
        // ground. Half-covered edge pixels of a letter count as ink.
        if (pixel.alpha() != 0 && pixel.red() == 0 && pixel.green() == 0 && pixel.blue() == 0) return true;
      }
    return false;
  };
  // The title box starts at 50 with the check box and at 26 without it, but ends at 300 - 40 = 260
  // in both cases, whether or not there is a header icon.
  for (const bool checkbox : {true, false}) {
    for (const bool header : {true, false}) {
      CheckBoxWithImageCell cell;
      Fill(cell);
      cell.setDrawCheckbox(checkbox);
      if (header) cell.setHeaderIcon(Square(20, Qt::gray));
      // Replaces the short title by one far too wide for the box, so that the cut at the right end
      // is really exercised.
      cell.setAttributedTitle(Title(QString(200, QLatin1Char('W'))));
      const QImage image = Drawn(cell, QSize(300, 22));
      EXPECT_FALSE(titleInk(image, 260, 300)) << checkbox << header;
      EXPECT_TRUE(titleInk(image, 200, 260)) << "the title fills its box";
    }
  }
}

TEST(CheckBoxWithImageCell, DarkeningTouchesOnlyTheImagesPixels) {
  EXPECT_TRUE(CheckBoxWithImageCell::highlightedImageForImage(QPixmap()).isNull());
  QPixmap image(10, 10);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.fillRect(0, 0, 5, 10, Qt::white);
  painter.end();
  const QImage darkened = CheckBoxWithImageCell::highlightedImageForImage(image).toImage();
  EXPECT_EQ(darkened.size(), QSize(10, 10));
  // White becomes 255 * 0.8 = 204 in each channel. Black laid over the whole rectangle would also
  // give the empty right half an alpha of about 51, which the next check excludes.
  EXPECT_EQ(darkened.pixelColor(2, 2), QColor(204, 204, 204));
  EXPECT_EQ(darkened.pixelColor(7, 2).alpha(), 0);
}

TEST(CheckBoxWithImageCell, ACopySharesTheIcons) {
  CheckBoxWithImageCell cell;
  Fill(cell);
  cell.setHeaderIcon(Square(20, Qt::gray));
  cell.setDrawCheckbox(false);
  const auto copy = cell.copy();
  // Equal cache keys mean that both pixmaps refer to the same data; a deep copy would have a key
  // of its own.
  EXPECT_EQ(copy->getIcon().cacheKey(), cell.getIcon().cacheKey());
  EXPECT_EQ(copy->headerIcon().cacheKey(), cell.headerIcon().cacheKey());
  EXPECT_FALSE(copy->drawCheckbox());
  EXPECT_EQ(copy->attributedTitle(), cell.attributedTitle());
}

// A tree view whose rows the cell draws from the model's values, as the folder tree uses it.
class CellInAView : public testing::Test {
 protected:
  void SetUp() override {
    auto* folder = new QStandardItem;
    // Both rows start checked, so a toggle shows as Unchecked. This row gives no value for the
    // check-box role and relies on the cell's own default, true.
    folder->setData(Qt::Checked, Qt::CheckStateRole);
    folder->setData(QVariant::fromValue(Title("Inbox")), CheckBoxWithImageCell::kAttributedTitleRole);
    folder->setData(Square(18, Qt::blue), Qt::DecorationRole);
    auto* store = new QStandardItem;
    store->setData(Qt::Checked, Qt::CheckStateRole);
    store->setData(QVariant::fromValue(Title("Store")), CheckBoxWithImageCell::kAttributedTitleRole);
    store->setData(false, CheckBoxWithImageCell::kDrawCheckboxRole);
    store->setData(Square(20, Qt::gray), CheckBoxWithImageCell::kHeaderIconRole);
    model_.appendRow(folder);
    model_.appendRow(store);

    // The model has no role for the check pictures, so they are set on the cell itself and serve
    // each row that draws a check box.
    cell_.setImage(StyleCheckBoxImage(false));
    cell_.setAlternateImage(StyleCheckBoxImage(true));
    view_.setModel(&model_);
    view_.setItemDelegate(&cell_);
    view_.setRootIsDecorated(false);
    view_.setHeaderHidden(true);
    view_.resize(320, 200);
    view_.show();
    // The tests take row rectangles and send clicks right after this, so the window has to be on
    // screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
  }

  QRect RowRect(int row) { return view_.visualRect(model_.index(row, 0)); }
  // The model holds Qt's values, 2 for checked and 0 for unchecked, not the cell's 1 and 0.
  int State(int row) { return model_.index(row, 0).data(Qt::CheckStateRole).toInt(); }
  // The events go to the viewport, whose coordinates are also those of visualRect.
  void Click(const QPoint& point) { QTest::mouseClick(view_.viewport(), Qt::LeftButton, {}, point); }

  // The view owns neither its model nor its delegate. Declared before the view, both are destroyed
  // after it.
  QStandardItemModel model_;
  CheckBoxWithImageCell cell_;
  QTreeView view_;
};

TEST_F(CellInAView, AClickOnTheCheckBoxTogglesTheRow) {
  const QRect row = RowRect(0);
  // The offsets used below assume this height: the check box takes the first 22 points, so (11,
  // 11) is its middle.
  ASSERT_EQ(row.height(), 22);
  const QPoint checkBox = row.topLeft() + QPoint(11, 11);
  Click(checkBox);
  EXPECT_EQ(State(0), Qt::Unchecked);
  Click(checkBox);
  EXPECT_EQ(State(0), Qt::Checked);
  Click(row.topLeft() + QPoint(row.width() - 20, 11));
  EXPECT_EQ(State(0), Qt::Checked) << "blank space at the end of the row does not toggle";

  // A press on the check box released on another row toggles nothing.
  QTest::mousePress(view_.viewport(), Qt::LeftButton, {}, checkBox);
  // The release falls where a folder row would have its check box, but on the store row, so
  // neither row may change.
  QTest::mouseRelease(view_.viewport(), Qt::LeftButton, {}, RowRect(1).topLeft() + QPoint(11, 11));
  EXPECT_EQ(State(0), Qt::Checked);
  EXPECT_EQ(State(1), Qt::Checked);
}

// As in the desktop's own trees, a click on a folder's icon or name selects its row and leaves
// its tick as it was.
TEST_F(CellInAView, AClickOnTheNameSelectsTheRowAndKeepsItsTick) {
  const QRect row = RowRect(0);
  for (const QPoint point :
       {row.topLeft() + QPoint(22 + 2 + 11, 11), row.topLeft() + QPoint(22 + 2 + 22 + 4 + 8, 11)}) {
    // Cleared before each click, so that the second point cannot pass on the selection left by the
    // first.
    view_.selectionModel()->clear();
    Click(point);
    EXPECT_EQ(State(0), Qt::Checked) << point.x();
    EXPECT_TRUE(view_.selectionModel()->isSelected(model_.index(0, 0))) << point.x();
  }
}

TEST_F(CellInAView, TheCloseSquareOfAHeaderRowUnticksIt) {
  const QRect row = RowRect(1);
  // QRect::right() is the last column inside the rectangle, hence the + 1 before the 40 points are
  // taken off.
  const int headerArea = row.right() + 1 - 40;
  // Five points in is where a folder row has its check box.
  Click(QPoint(row.left() + 5, row.center().y()));
  EXPECT_EQ(State(1), Qt::Checked) << "a header row has no check box";
  Click(QPoint(headerArea + 10, row.center().y()));
  EXPECT_EQ(State(1), Qt::Unchecked);
}

}  // namespace
