// The application loop: makes the application object and the main window's objects, hands the
// engine's main-queue tasks to the GUI thread, and runs until the application quits.
//
// Errors in the window: the GUI thread never meets an exception (Qt's event loop cannot carry
// one); engine work runs on the loading and export threads, and each catches everything at its
// top (StoreContentViewController, ProgressViewController) and hands the GUI thread a result: the
// engine's code, and the text of what went wrong. The GUI turns codes and texts into the loading
// failure, the report and its alerts; a failure is always shown with its reason, never as done.
#pragma once

// Returns the application's exit code. `argc` must outlive the call.
int ApplicationMain(int& argc, char** argv);
