#pragma once
// Commands that exist only in the window-test build (qv-bravon-window-test).

#include "commands/table.hpp"

namespace window_test {

// Notes the moment the process reached main (for the first-paint figure).
void process_started();
// qv_test_secondaria, qv_test_ricevute, qv_test_echo, qv_test_fail, qv_test_emit,
// qv_test_file_exists, qv_test_env, qv_test_snapshot, qv_test_snapshot_document,
// qv_test_script_again, qv_test_opened, qv_test_navigations, qv_test_other_origin,
// qv_test_main_uri, qv_test_click, qv_test_input, qv_test_downloads, qv_test_prints,
// qv_test_done.
void add_commands(commands::Table& table);

}  // namespace window_test
