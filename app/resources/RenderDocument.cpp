// Build tool: renders a Markdown text to an A4 PDF document.
// Usage: RenderDocument <input.md> <output.pdf>. The first heading becomes the document's title.
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextDocument>
#include <cstdio>

#include "Common/CommonLib/AppInfo.h"

int main(int argc, char* argv[]) {
  // Comes before the argument check because fonts and text layout need the application object,
  // which also takes Qt's own options out of argc and argv.
  QGuiApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: RenderDocument <input.md> <output.pdf>\n");
    return 2;
  }
  QFile input(QString::fromLocal8Bit(argv[1]));
  if (!input.open(QIODevice::ReadOnly | QIODevice::Text)) {
    std::fprintf(stderr, "RenderDocument: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString markdown = QString::fromUtf8(input.readAll());

  QTextDocument document;
  QFont font = document.defaultFont();
  font.setPointSizeF(11);
  document.setDefaultFont(font);
  document.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
  // Takes the text's first line and strips leading # marks and the spaces after them: "## User
  // Guide" gives "User Guide". A line without marks is used unchanged.
  const QString title = markdown.section(QLatin1Char('\n'), 0, 0).remove(QRegularExpression(QStringLiteral("^#+\\s*")));

  QPdfWriter writer(QString::fromLocal8Bit(argv[2]));
  writer.setPageLayout(
      QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter));
  writer.setTitle(title);
  writer.setCreator(QString::fromStdString(GetBundleDisplayName()));
  document.print(&writer);
  // print() returns no result, so the output's size serves as the test for failure; a file that
  // does not exist also reports size 0.
  if (QFileInfo(QString::fromLocal8Bit(argv[2])).size() == 0) {
    std::fprintf(stderr, "RenderDocument: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
