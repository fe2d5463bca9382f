// The application loop: makes the application object and the main window's objects, hands the
// engine's main-queue tasks to the GUI thread, and runs until the application quits.
#pragma once

// Returns the application's exit code. `argc` must outlive the call.
int ApplicationMain(int& argc, char** argv);
