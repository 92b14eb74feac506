# Lists the sample test program (SAMPLE) as a test executable is listed (LISTING), runs the
# entries with CTEST in WORK and checks what CTest and scripts/ctest-skips (SKIPS) report: a suite
# skipped in whole shows as skipped, in part as passed with its skipped test named, a skip beside
# a failure as failed; disabled suites and tests run nothing; a parameterised suite has an entry
# per test.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(QV_EXE "${SAMPLE}")
set(QV_LIST "${WORK}/entries.cmake")
set(QV_WORKDIR "${WORK}")
set(QV_FIXTURES_DIR "${WORK}")
include("${LISTING}")
file(WRITE "${WORK}/CTestTestfile.cmake" "include([==[${QV_LIST}]==])\n")
execute_process(COMMAND "${CTEST}" --test-dir "${WORK}"
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
execute_process(COMMAND "${SKIPS}" "${WORK}" OUTPUT_VARIABLE skips ERROR_VARIABLE skips)

set(expected
  "Plain \\.+ +Passed"
  "AllSkipped \\.+\\*\\*\\*Skipped"
  "PartSkipped \\.+ +Passed"
  "SkipBesideFailure \\.+\\*\\*\\*Failed"
  "Off \\.+\\*\\*\\*Not Run \\(Disabled\\)"
  "OnlyDisabled \\.+\\*\\*\\*Not Run \\(Disabled\\)"
  "Rounds/Batches\\.Run/0 \\.+ +Passed"
  "Rounds/Batches\\.Run/1 \\.+ +Passed"
  "1 tests failed out of 6")
foreach(line IN LISTS expected)
  if(NOT out MATCHES "${line}")
    message(FATAL_ERROR "CTest's output lacks \"${line}\":\n${out}")
  endif()
endforeach()
if(result EQUAL 0)
  message(FATAL_ERROR "CTest passed a run with a failed suite:\n${out}")
endif()
set(expected_skips "GoogleTest tests skipped: 4\n  AllSkipped.First\n  AllSkipped.Second\n  PartSkipped.Skips\n  SkipBesideFailure.Skips\n")
if(NOT skips STREQUAL expected_skips)
  message(FATAL_ERROR "ctest-skips listed:\n${skips}\nexpected:\n${expected_skips}")
endif()
