# Shared build helpers.
#
# qv_library(<name> DIR <dir> [DEPS <targets>...])
#   A static library made of every .cpp under <dir> (recursively). New files are
#   picked up at the next build without editing any CMakeLists. The library compiles as a unity
#   build (QV_UNITY_BUILD, on by default): its files are compiled eight at a time as one unit, so
#   the common headers (nlohmann/json, fmt, the standard library) are parsed once per unit instead
#   of once per file, which was most of every file's compile time. Names at file scope, the
#   anonymous namespace included, must therefore not clash between files of one library; a file
#   that cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION.
# qv_tests(<dir> LIBS <targets>...)
#   One GoogleTest executable per *_test.cpp under <dir>, each registered with CTest.

set(QV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
option(QV_UNITY_BUILD "Compile each library as unity units of eight files" ON)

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
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${QV_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

function(qv_tests dir)
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${t})
    get_filename_component(reldir ${rel} DIRECTORY)
    string(REPLACE "/" "_" prefix "${reldir}")
    set(exe "t_${prefix}_${stem}")
    add_executable(${exe} ${t})
    target_compile_options(${exe} PRIVATE ${QV_WARNINGS})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(${exe} PRIVATE QV_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
    target_link_libraries(${exe} PRIVATE ${Q_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${prefix}")
  endforeach()
endfunction()
