# Shared build helpers.
#
# qv_library(<name> DIR <dir> [DEPS <targets>...])
#   A static library made of every .cpp under <dir> (recursively). New files are
#   picked up at the next build without editing any CMakeLists. The library compiles as a unity
#   build (QV_UNITY_BUILD, on by default): its files are compiled up to eighteen at a time as one
#   unit, so the common headers (nlohmann/json, fmt, the standard library) are parsed, and their
#   templates instantiated, once per unit instead of once per file, which was most of every file's
#   compile time. Names at file scope, the anonymous namespace included, must therefore not clash
#   between files of one library; a file that cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION.
# qv_tests(<dir> LIBS <targets>... [UNITS "<file> <file>..."...])
#   One GoogleTest executable t_<name of dir> made of every *_test.cpp under <dir> (recursively;
#   new files join it at the next build). Each GoogleTest suite is one CTest entry under the
#   suite's name, its tests run together in a process of their own, labelled with its files'
#   folders under tests/ ("crm", "crm_agenda"), so `ctest -R Suite` and `ctest -L crm` select;
#   one test alone runs as `t_crm --gtest_filter=Suite.Name` (cmake/gtest-list.cmake). The files
#   of one executable must not define the same name twice outside an anonymous namespace, nor the
#   same Suite.Name. The fixtures folder is found at run time (tests/fixtures/dir.hpp, included
#   into every test file): nothing in a test's compile line names the source folder, so a clone
#   in another folder hits the compiler cache.
#   UNITS: the unity units of the executable (with QV_UNITY_BUILD), each one text naming its
#   files relative to <dir>; the files of a unit are compiled as one, in the order of the glob. A
#   test file listed in no unit compiles alone, so a new file builds as it is. Test files keep
#   their helpers in anonymous namespaces and open namespaces with `using namespace`, and in one
#   unit those of all its files meet: a unit only holds files that compile together (a file that
#   gains a clashing name leaves its unit, or the name is renamed). A listed file that no longer
#   exists is reported at configure time.

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
option(QV_UNITY_BUILD "Compile libraries, the shell and listed test files as unity units" ON)
# Tests whose cost grows with a size or a count (the cases that prove a depth or size bound by
# going past it, the rounds of the random-kill tests) take it from qvtest::test_size
# (tests/fixtures/limits.hpp): the full size, or with this option a reduced one, still past the
# bound. The asan preset turns it on, so that no case takes minutes under the sanitizers.
option(QV_REDUCED_TEST_SIZES "Run the tests' size and depth cases at a reduced size" OFF)

function(qv_library name)
  cmake_parse_arguments(Q "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${Q_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${QV_WARNINGS})
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
    # Units of at most 18 files, as even as the count allows (35 files: 18 and 17). Most of a
    # unit's time is parsing and instantiating the same templates (nlohmann/json, std::expected,
    # the argument readers), which a larger unit does once: the crm library's 35 files as two
    # units took a quarter less CPU time than as five at -O2 and a third less at -O0 with the
    # sanitizers, compiled one at a time.
    list(LENGTH srcs count)
    math(EXPR units "(${count} + 17) / 18")
    math(EXPR batch "(${count} + ${units} - 1) / ${units}")
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${QV_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

# qv_unity_units(<target> <dir> "<file> <file>..."...)
#   With QV_UNITY_BUILD, the target compiles the files of each text (relative to <dir>) as one
#   unit; its other sources compile alone. A listed file that does not exist is reported.
function(qv_unity_units target dir)
  if(NOT QV_UNITY_BUILD OR NOT ARGN)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(n 0)
  foreach(unit IN LISTS ARGN)
    separate_arguments(files UNIX_COMMAND "${unit}")
    foreach(f IN LISTS files)
      if(NOT EXISTS ${dir}/${f})
        message(WARNING "${target}: unity unit ${n} lists ${f}, which is not in ${dir}")
      endif()
      set_property(SOURCE ${dir}/${f} PROPERTY UNITY_GROUP "${target}_${n}")
    endforeach()
    math(EXPR n "${n} + 1")
  endforeach()
endfunction()

function(qv_tests dir)
  cmake_parse_arguments(Q "" "" "LIBS;UNITS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  get_filename_component(lib ${dir} NAME)
  set(exe "t_${lib}")
  add_executable(${exe} ${tests})
  qv_unity_units(${exe} ${dir} ${Q_UNITS})
  # In an optimised build the test sources compile at -Og (after the build type's -O2, so it
  # wins): the libraries under test keep the build's optimisation, and the test files, most of
  # the build's compile time, take about half of what -O2 takes (-O0 is cheaper still but runs the
  # tests' JSON half again as slowly). At -Og g++ 12 warns that a moved-from std::variant's members
  # "may be used uninitialized" where they cannot be; -O2 does not.
  target_compile_options(${exe} PRIVATE ${QV_WARNINGS} -include fixtures/dir.hpp
    $<$<CONFIG:Release,RelWithDebInfo>:-Og -Wno-maybe-uninitialized>)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  if(NOT TARGET qv_gtest_main)
    add_library(qv_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/fixtures/gtest_main.cpp)
    target_compile_options(qv_gtest_main PRIVATE ${QV_WARNINGS})
    target_link_libraries(qv_gtest_main PUBLIC GTest::gtest)
  endif()
  target_link_libraries(${exe} PRIVATE ${Q_LIBS} GTest::gtest qv_gtest_main GTest::gmock)
  if(QV_REDUCED_TEST_SIZES)
    target_compile_definitions(${exe} PRIVATE QV_REDUCED_TEST_SIZES=1)
  endif()
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Listed by CTest before it runs anything (again only when the executable is newer than the
  # list), as CMake's gtest_discover_tests does in PRE_TEST mode.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_tests.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "\
set(QV_EXE [==[$<TARGET_FILE:${exe}>]==])
set(QV_LIST [==[${list_file}]==])
if(NOT EXISTS \"\${QV_EXE}\")
  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)
elseif(NOT EXISTS \"\${QV_LIST}\" OR \"\${QV_EXE}\" IS_NEWER_THAN \"\${QV_LIST}\")
  set(QV_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  set(QV_FIXTURES_DIR [==[${PROJECT_SOURCE_DIR}/tests/fixtures]==])
  include([==[${PROJECT_SOURCE_DIR}/cmake/gtest-list.cmake]==])
endif()
if(EXISTS \"\${QV_LIST}\")
  include(\"\${QV_LIST}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
