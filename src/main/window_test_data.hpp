#pragma once
// Commands of the window-test build for the data commands' window test (tests/e2e/window/
// data_test.mjs): a timer on the GTK main loop, and a second process that holds the database.

#include "commands/table.hpp"
#include "store/store.hpp"

namespace window_test {

// qv_test_ticks: {} -> how many times a 20 ms timer on the GTK main loop has fired (the timer
//   starts with the first call).
// qv_test_hold_db: {ms} -> once another process (the sqlite3 tool) holds the write lock of the
//   database file, which it keeps until qv_test_release_db, or for `ms` milliseconds at most; null.
// qv_test_release_db: {} -> ends the hold; null.
// qv_test_release_opening: {} -> lets the opening held by opening_progress go on; null.
void add_data_commands(commands::Table& table);

// What the start-up opening tells of its progress, in the window-test build: with
// QV_TEST_HOLD_OPENING=1 the opening waits at the first report of its migration until
// qv_test_release_opening (two minutes at most), so a test sees the window while it runs,
// whatever the machine's speed.
store::Progress opening_progress();

}  // namespace window_test
