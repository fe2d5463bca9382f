/*
 * Checks the compiled-in images, the documents of the build's resource folder, and the choice
 * between that folder and the installed one. The last test lays out a small installation in a
 * temporary folder, so it needs nothing installed.
 */
#include "app/BundleResources.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <filesystem>

#include "Common/CommonLib/testing/TempFolder.h"
#include "app/testing/QtApplicationEnvironment.h"

namespace {

TEST(BundleResources, EveryImageIsASquareOfItsOwn) {
  for (const char* name : {"AppleMailLogo.png", "AssetFolder.png", "Calendar.png", "Close.png", "Contact.png",
                           "Folder.png", "MBOXFileIcon.png", "Postbox_Logo.png", "Store.png", "Thunderbird.png"}) {
    const QPixmap image = ImageNamed(name);
    ASSERT_FALSE(image.isNull()) << name;
    EXPECT_EQ(image.width(), image.height()) << name;
    EXPECT_GE(image.width(), 48) << name;
    EXPECT_TRUE(image.hasAlphaChannel()) << name;
  }
  EXPECT_TRUE(ImageNamed("Missing.png").isNull());
}

TEST(BundleResources, DocumentsAreRenderedIntoTheResourceFolder) {
  for (const char* name : {kHelpDocument, kDatabaseGuideDocument}) {
    QFile document(QStringLiteral(MAILCONV_APP_RESOURCE_FOLDER "/") + QLatin1String(name));
    ASSERT_TRUE(document.open(QIODevice::ReadOnly)) << name;
    const QByteArray bytes = document.readAll();
    EXPECT_TRUE(bytes.startsWith("%PDF-")) << name;
    // The search reads the raw bytes, so it finds a page object only where the PDF stores it
    // uncompressed.
    EXPECT_TRUE(bytes.contains("/Type /Page")) << name;
  }
  // This holds because Resources lies beside the test program; without it the installed path would
  // come back.
  EXPECT_EQ(BundleResourceFolder(), QCoreApplication::applicationDirPath() + "/Resources");
}

// Installed, the program finds its documents in the application's data folder beside its own
// folder, under any prefix; a "Resources" folder beside the program (the build tree's) comes first.
TEST(BundleResources, TheResourceFolderIsFoundFromTheProgramsOwnFolder) {
  TempFolder prefix;
  const std::filesystem::path bin = prefix.Path() / "bin";
  const std::filesystem::path data = prefix.Path() / "share" / kInstalledName;
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(data);
  const auto folder = [](const std::filesystem::path& path) { return QString::fromStdString(path.string()); };
  // There is no bin/Resources yet, so the relative installed path is joined to bin and cleaned:
  // prefix/bin leads to prefix/share/mail-converter.
  EXPECT_EQ(ResourceFolderOf(folder(bin)), folder(data));
  // Now both folders exist, and the one beside the program must win.
  std::filesystem::create_directories(bin / "Resources");
  EXPECT_EQ(ResourceFolderOf(folder(bin)), folder(bin / "Resources"));
  EXPECT_EQ(std::string(kInstalledName), "mail-converter");
}

}  // namespace
