// The application's resources. Images and the fallback user defaults are compiled into the
// program under ":/Resources/"; documents that the user's own viewer opens are files in the
// "Resources" folder beside the executable.
#pragma once

#include <QPixmap>
#include <QString>

// The help, named after the application ("Mail Converter Help.pdf"), and the database guide.
inline constexpr char kHelpDocument[] = MAILCONV_HELP_DOCUMENT;
inline constexpr char kDatabaseGuideDocument[] = "Database Guide.pdf";

// The folder of the resource files. REQUIRES: the application object exists.
QString BundleResourceFolder();

// The compiled-in image of that name ("Folder.png"); null when there is none.
// REQUIRES: a QGuiApplication exists.
QPixmap ImageNamed(const QString& name);
