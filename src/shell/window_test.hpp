#pragma once
// Hooks of the window-test build only (compiled into qv_shell_window_test, never into
// qv-bravon). They let the window test drive the real window:
//
// - QV_TEST_SCRIPT=<file>: the file's script runs in the page (main world) after the first load
//   of the application's page has finished (again, up to three times, when its evaluation did not
//   run). Where the view stands is written to standard error once a minute.
// - QV_TEST_OPENER=<file>: the URL opener appends each URL it would open to the file, one per
//   line, instead of starting the system's handler.
// - QV_TEST_DIALOG_ANSWER=<path>: the open dialog is given this file and accepts it by itself once
//   its chooser holds it; the log says when the dialog stays open after that, and one that has not
//   taken the file within a minute is cancelled.
// - QV_TEST_ASSETS=<folder>: the files of this folder (a test page's build) are served under the
//   application's origin at their paths in the folder, ahead of the embedded assets.
// - QV_TEST_ENABLE_WEBRTC=1: the view's settings ask for WebRTC (enable-webrtc), which the
//   application itself leaves off.
// - A print of the page (window.print) opens the print dialog as in the application; the prints
//   are recorded and followed to their end (prints()).
// - The page's console messages are written to standard error ("CONSOLE JS ERROR ...").
// - The view's context menu is said on standard error when it shows ("menu contestuale aperto")
//   and when it goes ("menu contestuale chiuso"); a script dialog of the page when it shows
//   ("dialogo della pagina aperto").
// - What the order of keys and clicks does is said on standard error: events held for the page
//   and let go, the pointer showing that they wait, a click made again dropped, an event the page
//   answered without taking counted as lost (input_order.cpp).
//
// The functions below are for test commands, which run on worker threads: each does its work on
// the GTK thread and waits for it.

#include <string>

#include "commands/table.hpp"
#include "shell/shell.hpp"

namespace shell::window_test {

// Writes a PNG of the visible page, or of the whole document with `whole_document`; {"width",
// "height", "colours" (distinct colours sampled), "written"}.
commands::Json snapshot(App& app, const std::string& png_path, bool whole_document = false);
// The test script runs again once the next load of the main view has finished (the page then
// navigates itself).
void script_again();
// Loads a page of another origin (https://other.example/) in a second web view that shares the
// main view's content manager, and reports what that page sees of the bridge: {"bridge" (typeof
// window.__QV_BRIDGE__), "invoke" and "shell" (the answers to forged messages)}.
commands::Json other_origin(App& app);
// The URI shown by the main view.
std::string main_uri(App& app);
// The key presses and the mouse presses the window handed to the page that the page has not said
// it took (input_order.cpp): {"keys", "presses"}; 0 each once the page has caught up. Beside them
// the presses of each kind handed to the page since it was loaded: {"keysHanded",
// "pressesHanded"}.
commands::Json input(App& app);
// A real button click (press and release, primary button) at the view's coordinates.
void click(App& app, int x, int y, bool ctrl);
// Milliseconds since the epoch when the main page's first load finished (0 before).
double load_finished_ms();
// How many times another start on the data folder brought the window forward.
int presented();
// The URLs handed to the system's opener so far, in order (QV_TEST_OPENER).
commands::Json opened();
// The main view's navigation decisions so far, in order: [{"uri", "newWindow" (a new window asked
// for), "gesture" (the user's), "used" (navigated in the view), "handed" (to the system's
// opener)}].
commands::Json navigations();
// The downloads that have ended so far, in order: [{"destination" (URI), "error" ("" when saved)}].
commands::Json downloads();
// The prints the page started so far, in order: [{"error" ("" while running or when done),
// "finished" (false while the dialog is open, and for good when it was cancelled)}].
commands::Json prints();

}  // namespace shell::window_test
