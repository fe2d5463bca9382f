// The application's own commands.
#pragma once

class AppDelegate {
 public:
  // Opens the help document of the resource folder with the user's default viewer. Whether a
  // viewer could open it is not told.
  void openUserGuide();
};
