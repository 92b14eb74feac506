#pragma once
// Commands of the window-test build for the data commands' window test (tests/e2e/window/
// data_test.mjs): a timer on the GTK main loop, and a second process that holds the database.

#include "commands/table.hpp"

namespace window_test {

// qv_test_ticks: {} -> how many times a 20 ms timer on the GTK main loop has fired (the timer
//   starts with the first call).
// qv_test_hold_db: {ms} -> once another process (the sqlite3 tool) holds the write lock of the
//   database file, which it keeps until qv_test_release_db, or for `ms` milliseconds at most; null.
// qv_test_release_db: {} -> ends the hold; null.
void add_data_commands(commands::Table& table);

}  // namespace window_test
