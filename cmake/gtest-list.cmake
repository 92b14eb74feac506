# Writes QV_LIST: one CTest entry per GoogleTest test of the executable QV_EXE, named Suite.Name
# and run alone (--gtest_filter) in QV_WORKDIR, labelled with the folder of the test's source file
# under tests/ ("crm", "crm_agenda"; "/" becomes "_"), with QV_FIXTURES set to QV_FIXTURES_DIR.
# A test that calls GTEST_SKIP shows as skipped; a DISABLED_ test is listed and disabled. Included
# by the executable's CTest include file (cmake/qv.cmake, qv_tests) when the executable is newer
# than the list.
set(qv_json "${QV_LIST}.json")
file(REMOVE "${qv_json}")
execute_process(
  COMMAND "${QV_EXE}" --gtest_list_tests "--gtest_output=json:${qv_json}"
  WORKING_DIRECTORY "${QV_WORKDIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE qv_out ERROR_VARIABLE qv_out
  RESULT_VARIABLE qv_result)
if(NOT qv_result EQUAL 0 OR NOT EXISTS "${qv_json}")
  message(FATAL_ERROR "Listing the tests of ${QV_EXE} failed (${qv_result}):\n${qv_out}")
endif()
file(READ "${qv_json}" qv_doc)
file(REMOVE "${qv_json}")

set(qv_script "")
string(JSON qv_suites LENGTH "${qv_doc}" testsuites)
math(EXPR qv_last_suite "${qv_suites} - 1")
foreach(i RANGE ${qv_last_suite})
  string(JSON qv_suite_doc GET "${qv_doc}" testsuites ${i})
  string(JSON qv_suite GET "${qv_suite_doc}" name)
  string(JSON qv_cases LENGTH "${qv_suite_doc}" testsuite)
  math(EXPR qv_last_case "${qv_cases} - 1")
  foreach(j RANGE ${qv_last_case})
    string(JSON qv_case GET "${qv_suite_doc}" testsuite ${j} name)
    string(JSON qv_file GET "${qv_suite_doc}" testsuite ${j} file)
    # The folder of the file below the last "tests/" of its path.
    string(REGEX REPLACE "^(.*/)?tests/" "" qv_label "${qv_file}")
    get_filename_component(qv_label "${qv_label}" DIRECTORY)
    string(REPLACE "/" "_" qv_label "${qv_label}")
    string(REGEX REPLACE "^DISABLED_" "" qv_name_suite "${qv_suite}")
    string(REGEX REPLACE "^DISABLED_" "" qv_name_case "${qv_case}")
    set(qv_name "${qv_name_suite}.${qv_name_case}")
    string(APPEND qv_script
      "add_test([==[${qv_name}]==] [==[${QV_EXE}]==] [==[--gtest_filter=${qv_suite}.${qv_case}]==]"
      " --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${qv_name}]==] PROPERTIES WORKING_DIRECTORY [==[${QV_WORKDIR}]==]"
      " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] LABELS [==[${qv_label}]==]"
      " ENVIRONMENT [==[QV_FIXTURES=${QV_FIXTURES_DIR}]==])\n")
    if(NOT qv_name STREQUAL "${qv_suite}.${qv_case}")
      string(APPEND qv_script "set_tests_properties([==[${qv_name}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
  endforeach()
endforeach()
file(WRITE "${QV_LIST}" "${qv_script}")
