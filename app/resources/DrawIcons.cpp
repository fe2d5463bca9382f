// Build tool: draws the application's images. Each argument is the path of a PNG file to write;
// the file's name says which glyph it gets. The glyphs are plain shapes of our own, drawn on a
// 64 by 64 pixel canvas: a folder, a store, a calendar, a contact card, a mailbox and a close
// mark. The images of the mail sources are the mailbox glyph.
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cstdio>
#include <functional>
#include <map>

namespace {

constexpr int kSide = 64;

const QColor kOutline(0x4a, 0x5a, 0x6e);

void DrawFolder(QPainter& p) {
  p.setPen(QPen(kOutline, 2));
  p.setBrush(QColor(0x6f, 0x9c, 0xd1));
  p.drawPolygon(QPolygonF({{6, 14}, {24, 14}, {29, 19}, {58, 19}, {58, 52}, {6, 52}}));
  // The front panel starts at y 24 and is painted over the back, so only the tab and a strip of
  // the back stay visible.
  p.setBrush(QColor(0x9c, 0xc2, 0xea));
  p.drawRoundedRect(QRectF(6, 24, 52, 28), 2, 2);
}

void DrawStore(QPainter& p) {
  p.setPen(QPen(kOutline, 2));
  const QColor body(0xa9, 0xb8, 0xc9);
  const QColor top(0xd3, 0xdd, 0xe8);
  // Drawn from the bottom up, at y 40, 27 and 14. The lower edge of each body follows the same
  // ellipse as the lid beneath it; in the opposite order the lower lids would be painted over the
  // bodies above.
  for (int level = 2; level >= 0; --level) {
    const qreal y = 14 + level * 13;
    p.setBrush(body);
    QPainterPath side;
    side.moveTo(10, y);
    side.lineTo(10, y + 13);
    // Starts at the left end and sweeps 180 degrees counter-clockwise through the bottom to the
    // right side, giving the body its rounded lower edge.
    side.arcTo(QRectF(10, y + 6, 44, 14), 180, 180);
    side.lineTo(54, y);
    side.closeSubpath();
    p.drawPath(side);
    p.setBrush(top);
    p.drawEllipse(QRectF(10, y - 7, 44, 14));
  }
}

void DrawCalendar(QPainter& p) {
  p.setPen(QPen(kOutline, 2));
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(8, 12, 48, 44), 4, 4);
  p.setBrush(QColor(0xd9, 0x53, 0x4f));
  p.drawRoundedRect(QRectF(8, 12, 48, 12), 4, 4);
  p.setBrush(kOutline);
  // The two rings run from y 6 to 18 and so straddle the header's top edge at 12; they must be
  // drawn after the header.
  p.drawRoundedRect(QRectF(18, 6, 4, 12), 2, 2);
  p.drawRoundedRect(QRectF(42, 6, 4, 12), 2, 2);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x8a, 0x96, 0xa3));
  // The last cell starts at x 44, y 45 and ends at 50, 50, which leaves 6 pixels to the sheet's
  // edge on every side but the header's.
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 4; ++column) p.drawRect(QRectF(14 + column * 10, 29 + row * 8, 6, 5));
}

void DrawContact(QPainter& p) {
  p.setPen(QPen(kOutline, 2));
  p.setBrush(QColor(0xe9, 0xee, 0xf3));
  p.drawRoundedRect(QRectF(8, 8, 48, 48), 6, 6);
  p.setBrush(QColor(0x6f, 0x8f, 0xb0));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(23, 15, 18, 18));
  QPainterPath shoulders;
  shoulders.moveTo(14, 50);
  // With both control points at y 36 the curve peaks at 39.5 (a quarter of 50 plus three quarters
  // of 36), clear of the head, which ends at 33.
  shoulders.cubicTo(14, 36, 50, 36, 50, 50);
  shoulders.closeSubpath();
  p.drawPath(shoulders);
}

void DrawMailbox(QPainter& p) {
  // A tray with a letter in it.
  p.setPen(QPen(kOutline, 2));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(14, 10, 36, 28));
  p.drawLine(QPointF(14, 10), QPointF(32, 25));
  p.drawLine(QPointF(50, 10), QPointF(32, 25));
  p.setBrush(QColor(0x7f, 0xa6, 0x8f));
  // Painted last so that it hides the letter's lower corners; the notch bottom at y 38 meets the
  // letter's lower edge (10 + 28).
  p.drawPolygon(QPolygonF({{6, 30}, {20, 30}, {24, 38}, {40, 38}, {44, 30}, {58, 30}, {58, 54}, {6, 54}}));
}

void DrawClose(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x8a, 0x8f, 0x96));
  p.drawEllipse(QRectF(4, 4, 56, 56));
  p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(22, 22), QPointF(42, 42));
  p.drawLine(QPointF(42, 22), QPointF(22, 42));
}

// Built once on first use. Returning the same map each time matters: main compares an iterator
// from one call with end() from another. Keys are bare file names and match case exactly.
const std::map<QString, std::function<void(QPainter&)>>& Glyphs() {
  static const std::map<QString, std::function<void(QPainter&)>> glyphs = {
      {"Folder.png", DrawFolder},         {"AssetFolder.png", DrawFolder},  {"Store.png", DrawStore},
      {"Calendar.png", DrawCalendar},     {"Contact.png", DrawContact},     {"MBOXFileIcon.png", DrawMailbox},
      {"AppleMailLogo.png", DrawMailbox}, {"Thunderbird.png", DrawMailbox}, {"Postbox_Logo.png", DrawMailbox},
      {"Close.png", DrawClose},
  };
  return glyphs;
}

}  // namespace

// Stops with 1 at the first unknown name or failed write; images written before that stay on disk.
int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    const QString path = QString::fromLocal8Bit(argv[i]);
    const auto glyph = Glyphs().find(QFileInfo(path).fileName());
    if (glyph == Glyphs().end()) {
      std::fprintf(stderr, "DrawIcons: no glyph for %s\n", argv[i]);
      return 1;
    }
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before anything is drawn.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    glyph->second(painter);
    // Drawing has to be finished before the image is saved.
    painter.end();
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "DrawIcons: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
