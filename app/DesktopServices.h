// The desktop's file manager and default applications.
#pragma once

#include <QString>

// Shows `path` selected in its folder in the desktop's file manager through the freedesktop
// file-manager interface; where no file manager answers on the session bus, opens `path` itself
// (a folder opens in the file manager). Returns at once; what the desktop does is not told.
void RevealInFileManager(const QString& path);

// Opens the file with the user's default application for it; whether one could is not told.
void OpenWithDefaultApplication(const QString& path);
