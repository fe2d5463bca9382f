// The application's resources. Images and the fallback user defaults are compiled into the
// program under ":/Resources/"; documents that the user's own viewer opens are files in the
// resource folder: "Resources" beside the executable in the build tree, the application's data
// folder where it is installed.
#pragma once

#include <QPixmap>
#include <QString>

// The help, named after the application ("Mail Converter Help.pdf"), and the database guide.
inline constexpr char kHelpDocument[] = MAILCONV_HELP_DOCUMENT;
inline constexpr char kDatabaseGuideDocument[] = "Database Guide.pdf";
// The name the application is installed under: the program on the PATH, its desktop entry and its
// icon in the desktop's theme.
inline constexpr char kInstalledName[] = MAILCONV_INSTALLED_NAME;

// The folder of the resource files. REQUIRES: the application object exists.
QString BundleResourceFolder();
// The help document's path in that folder. REQUIRES: the application object exists.
QString HelpDocumentPath();
// The resource folder of a program in `programFolder`: its "Resources" folder when there is one
// (the build tree), else the data folder where the installation puts it relative to the program
// (for example "/usr/local/share/mail-converter" for "/usr/local/bin"), whatever the prefix.
QString ResourceFolderOf(const QString& programFolder);

// The compiled-in image of that name ("Folder.png"); null when there is none.
// REQUIRES: a QGuiApplication exists.
QPixmap ImageNamed(const QString& name);
