// The desktop's file manager and default applications. Each command returns at once; what the
// desktop then does is told only when it fails, so that the window can say so and give the path.
#pragma once

#include <QString>
#include <functional>

// Runs on the GUI thread when the desktop could not do what was asked.
using DesktopFailure = std::function<void()>;

// Shows `path` selected in its folder in the desktop's file manager through the freedesktop
// file-manager interface; where no file manager answers on the session bus, opens `path` itself
// (a folder opens in the file manager) as OpenWithDefaultApplication does, `failed` included.
void RevealInFileManager(const QString& path, DesktopFailure failed);

// Opens `path` with the user's default application for it: through "xdg-open", or "gio open"
// where there is no xdg-open. `failed` runs when neither can be started, or when the one started
// ends with a failure (it found no application for the file, or the file is not there).
void OpenWithDefaultApplication(const QString& path, DesktopFailure failed);
