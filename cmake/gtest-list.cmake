# Writes QV_LIST: one CTest entry per GoogleTest suite of the executable QV_EXE, named after the
# suite and running its tests in one process (--gtest_filter=Suite.*) in QV_WORKDIR, labelled with
# the folders of its tests' source files under tests/ ("crm", "crm_agenda"; "/" becomes "_"),
# with QV_FIXTURES set to QV_FIXTURES_DIR; a value-parameterised suite has one entry per test
# (Instance/Suite.Name/N). A suite whose tests all call GTEST_SKIP exits 77
# (tests/fixtures/gtest_main.cpp) and shows as skipped. An entry whose tests are all DISABLED_ (or
# its suite) is listed and disabled; GoogleTest leaves a DISABLED_ test out of its suite's run.
# Included by the executable's CTest include file (cmake/qv.cmake, qv_tests) when the executable
# is newer than the list.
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

# Appends the entry NAME running the tests that FILTER selects, labelled LABELS (a list), disabled
# when DISABLED is true.
macro(qv_entry name filter labels disabled)
  string(APPEND qv_script
    "add_test([==[${name}]==] [==[${QV_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${QV_WORKDIR}]==]"
    " SKIP_RETURN_CODE 77 LABELS [==[${labels}]==]"
    " ENVIRONMENT [==[QV_FIXTURES=${QV_FIXTURES_DIR}]==])\n")
  if("${disabled}" STREQUAL "TRUE")
    string(APPEND qv_script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
endmacro()

set(qv_script "")
string(JSON qv_suites LENGTH "${qv_doc}" testsuites)
math(EXPR qv_last_suite "${qv_suites} - 1")
foreach(i RANGE ${qv_last_suite})
  string(JSON qv_suite_doc GET "${qv_doc}" testsuites ${i})
  string(JSON qv_suite GET "${qv_suite_doc}" name)
  string(REGEX REPLACE "^DISABLED_" "" qv_name "${qv_suite}")
  set(qv_suite_disabled FALSE)
  if(NOT qv_name STREQUAL qv_suite)
    set(qv_suite_disabled TRUE)
  endif()
  set(qv_enabled 0)
  # A value-parameterised suite (Instance/Suite) holds the cases or batches of one test, each
  # sized to take a moment: they stay one entry each, so CTest spreads them over its jobs.
  set(qv_each FALSE)
  if(qv_suite MATCHES "/")
    set(qv_each TRUE)
  endif()
  string(JSON qv_cases LENGTH "${qv_suite_doc}" testsuite)
  math(EXPR qv_last_case "${qv_cases} - 1")
  set(qv_labels "")
  foreach(j RANGE ${qv_last_case})
    string(JSON qv_case GET "${qv_suite_doc}" testsuite ${j} name)
    string(JSON qv_file GET "${qv_suite_doc}" testsuite ${j} file)
    # The folder of the file below the last "tests/" of its path.
    string(REGEX REPLACE "^(.*/)?tests/" "" qv_label "${qv_file}")
    get_filename_component(qv_label "${qv_label}" DIRECTORY)
    string(REPLACE "/" "_" qv_label "${qv_label}")
    set(qv_case_disabled ${qv_suite_disabled})
    if(qv_case MATCHES "^DISABLED_")
      set(qv_case_disabled TRUE)
    elseif(NOT qv_suite_disabled)
      math(EXPR qv_enabled "${qv_enabled} + 1")
    endif()
    if(qv_each)
      string(REGEX REPLACE "^DISABLED_" "" qv_case_name "${qv_case}")
      qv_entry("${qv_name}.${qv_case_name}" "${qv_suite}.${qv_case}" "${qv_label}"
        ${qv_case_disabled})
    else()
      list(APPEND qv_labels "${qv_label}")
    endif()
  endforeach()
  if(NOT qv_each)
    list(REMOVE_DUPLICATES qv_labels)
    set(qv_disabled FALSE)
    if(qv_enabled EQUAL 0)
      set(qv_disabled TRUE)
    endif()
    qv_entry("${qv_name}" "${qv_suite}.*" "${qv_labels}" ${qv_disabled})
  endif()
endforeach()
file(WRITE "${QV_LIST}" "${qv_script}")
