// A short styled label: an ordered list of text runs, each with its own font and colour, laid out
// on one line. The folder rows use it for their name and count runs.
#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QMetaType>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

struct TextStyle {
  QFont font;
  QColor color;

  bool operator==(const TextStyle&) const = default;
};

struct TextRun {
  QString text;
  TextStyle style;

  bool operator==(const TextRun&) const = default;
};

using StyledText = QList<TextRun>;

// The runs' texts joined.
QString PlainText(const StyledText& text);

// The size of the whole text on one line: the sum of the runs' advances, and the tallest run's
// line height.
QSizeF NaturalSize(const StyledText& text);

// Draws the text on one line, vertically centred in `box`, the runs sharing one baseline. Text
// that does not fit is cut at the tail with an ellipsis; nothing is drawn outside `box`.
void DrawStyledText(QPainter* painter, const QRectF& box, const StyledText& text);

Q_DECLARE_METATYPE(StyledText)
