/*
 * Measures and paints a label by walking its runs from left to right, taking each run's advance
 * from the metrics of its own font. An empty text measures 0 by 0 and paints nothing.
 */
#include "app/StyledText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>

QString PlainText(const StyledText& text) {
  QString plain;
  for (const TextRun& run : text) plain += run.text;
  return plain;
}

QSizeF NaturalSize(const StyledText& text) {
  qreal width = 0;
  qreal height = 0;
  for (const TextRun& run : text) {
    const QFontMetricsF metrics(run.style.font);
    width += metrics.horizontalAdvance(run.text);
    height = std::max(height, metrics.height());
  }
  return {width, height};
}

void DrawStyledText(QPainter* painter, const QRectF& box, const StyledText& text) {
  if (text.isEmpty() || box.width() <= 0 || box.height() <= 0) return;
  qreal ascent = 0;
  qreal descent = 0;
  for (const TextRun& run : text) {
    const QFontMetricsF metrics(run.style.font);
    ascent = std::max(ascent, metrics.ascent());
    descent = std::max(descent, metrics.descent());
  }
  // The highest ascent and deepest descent are centred as one block. With top 10, height 30,
  // ascent 12 and descent 4 the baseline lies at 10 + 7 + 12 = 29.
  const qreal baseline = box.top() + (box.height() - (ascent + descent)) / 2 + ascent;

  painter->save();
  painter->setClipRect(box, Qt::IntersectClip);
  qreal x = box.left();
  for (const TextRun& run : text) {
    const QFontMetricsF metrics(run.style.font);
    const qreal room = box.right() - x;
    if (room <= 0) break;
    const qreal advance = metrics.horizontalAdvance(run.text);
    const bool fits = advance <= room;
    const QString shown = fits ? run.text : metrics.elidedText(run.text, Qt::ElideRight, room);
    painter->setFont(run.style.font);
    painter->setPen(run.style.color);
    painter->drawText(QPointF(x, baseline), shown);
    // A shortened run ends the line; a later run, however narrow, must not follow the ellipsis.
    if (!fits) break;
    x += advance;
  }
  painter->restore();
}
