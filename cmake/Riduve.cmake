# riduve_unity(<target>): compiles the target's files together, all of them
# in one object: the headers they share are parsed, and the templates they
# share generated, once for the target. The files' own helpers (in anonymous
# namespaces) must then have distinct names across the target.
function(riduve_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A type from a file's anonymous namespace in a member of one of its
    # classes is only suspicious in a header; g++ takes the included files of
    # a unity object for headers.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Tests that start the development service on its fixed port (127.0.0.1:8793,
# the local environment's endpoint) each run in a network namespace of
# their own where the build can make one (cmake/own_network.sh): each has
# the port to itself, and ctest runs them side by side like any other test.
# Everything else they use is their own already (scratch homes, data and
# state directories, mount points, the service's state, private buses, X
# servers on free displays). Where no namespace can be made (not root, no
# unshare or ip), they hold the ctest resource lock "devservice" and run
# one at a time, as the port's lock file would have them anyway. Either
# way they carry the label "devservice" (ctest -L devservice).
if(NOT DEFINED RIDUVE_TEST_NETWORK_NAMESPACES)
  execute_process(COMMAND unshare --net -- ip link set lo up RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(namespaces ON)
  else()
    set(namespaces OFF)
  endif()
  set(RIDUVE_TEST_NETWORK_NAMESPACES ${namespaces} CACHE BOOL
      "Run the tests that start the development service on its fixed port each in a network namespace of its own")
endif()
if(RIDUVE_TEST_NETWORK_NAMESPACES)
  set(RIDUVE_DEVSERVICE_LAUNCHER bash ${CMAKE_CURRENT_LIST_DIR}/own_network.sh)
  set(RIDUVE_DEVSERVICE_LOCK)
else()
  set(RIDUVE_DEVSERVICE_LAUNCHER)
  set(RIDUVE_DEVSERVICE_LOCK devservice)
endif()
# Started first (a COST above every other test's): they are among the
# longest tests, and ended last they would run on alone.
set(RIDUVE_DEVSERVICE_TEST_COST 1000)

# riduve_devservice_test(<name> COMMAND <command...> [LABELS <labels...>]
#                        [PROPERTIES <property value...>])
#
# add_test for a test that starts the development service on its fixed
# port, with the properties such tests carry (see above) and the given ones.
# Such a test (a script sourcing tools/devservice_test_helpers.sh) keeps a
# deadline of its own, RIDUVE_TEST_SECONDS, a tenth (at least a minute)
# before ctest's time-out (900 s unless given): past it the test fails
# naming its step and cleans up after itself, which a test ctest kills
# cannot do. RIDUVE_TEST_BUILD names this build tree in its scratch
# directories, so that what a killed one left is found and cleared
# (scripts/clear-test-leftovers).
function(riduve_devservice_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;LABELS;PROPERTIES" ${ARGN})
  add_test(NAME ${name} COMMAND ${RIDUVE_DEVSERVICE_LAUNCHER} ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "devservice;${ARG_LABELS}" COST ${RIDUVE_DEVSERVICE_TEST_COST}
                       ${ARG_PROPERTIES})
  get_test_property(${name} TIMEOUT timeout)
  if(NOT timeout)
    set(timeout 900)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  endif()
  math(EXPR margin "${timeout} / 10")
  if(margin LESS 60)
    set(margin 60)
  endif()
  math(EXPR own "${timeout} - ${margin}")
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT RIDUVE_TEST_SECONDS=${own} RIDUVE_TEST_BUILD=${PROJECT_BINARY_DIR})
  if(RIDUVE_DEVSERVICE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${RIDUVE_DEVSERVICE_LOCK})
  endif()
endfunction()

# riduve_test_batches(<test program> [ONE_PER_PROCESS] [DEVSERVICE] [LABELS <labels...>]
#                     [ENVIRONMENT <VAR=value...>] [RESOURCE_LOCK <resources...>]
#                     [TIMEOUT <seconds per test>] [FIRST <suites...>])
#
# Registers a GoogleTest program with ctest in batches: the tests of a suite,
# up to ten at a time, run in one process, and each batch is one ctest test,
# named "<program>:<suite>" ("<program>:<suite>#<n>" where a suite takes
# several). A sanitized test process costs about a quarter of a CPU second to
# start and end, more than most tests take themselves. Every batch writes
# GoogleTest's XML report to test-results/ in the build tree, where
# scripts/ctest-summary counts and names the tests it ran, failed and skipped.
# The program is asked for its tests when ctest runs, as it is rebuilt (see
# test_batches.cmake); the batches carry the given properties, with TIMEOUT
# multiplied by the number of tests they run. ONE_PER_PROCESS: batches of one
# test ("<program>:<suite>.<test>"), for tests that each run what a process
# runs once, such as the application's whole entry function. DEVSERVICE:
# the program's tests start the development service on its fixed port (see
# riduve_devservice_test). FIRST names suites that take minutes alone:
# started last, such a batch would run on after every other test had ended.
function(riduve_test_batches program)
  cmake_parse_arguments(ARG "ONE_PER_PROCESS;DEVSERVICE" "TIMEOUT" "LABELS;ENVIRONMENT;RESOURCE_LOCK;FIRST" ${ARGN})
  if(ARG_ONE_PER_PROCESS)
    set(size 1)
  else()
    set(size 10)
  endif()
  set(launcher)
  if(ARG_DEVSERVICE)
    list(APPEND ARG_LABELS devservice)
    list(APPEND ARG_RESOURCE_LOCK ${RIDUVE_DEVSERVICE_LOCK})
    set(launcher ${RIDUVE_DEVSERVICE_LAUNCHER})
  endif()
  set(properties)
  foreach(property LABELS ENVIRONMENT RESOURCE_LOCK)
    if(ARG_${property})
      string(APPEND properties " ${property} [==[${ARG_${property}}]==]")
    endif()
  endforeach()
  if(ARG_DEVSERVICE)
    string(APPEND properties " COST ${RIDUVE_DEVSERVICE_TEST_COST}")
  endif()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_batches.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_batches_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(riduve_batch_program [==[$<TARGET_FILE:${program}>]==])
set(riduve_batch_launcher [==[${launcher}]==])
set(riduve_batch_name [==[${program}]==])
set(riduve_batch_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(riduve_batch_list [==[${list_file}]==])
set(riduve_batch_results [==[${PROJECT_BINARY_DIR}/test-results]==])
set(riduve_batch_properties [===[${properties}]===])
set(riduve_batch_timeout [==[${ARG_TIMEOUT}]==])
set(riduve_batch_first [==[${ARG_FIRST}]==])
set(riduve_batch_first_cost ${RIDUVE_DEVSERVICE_TEST_COST})
set(riduve_batch_size ${size})
set(riduve_batch_include [==[${include_file}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/test_batches.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# riduve_folder_library(<target> [UI] [DEPS <targets...>] [TEST_DEPS <targets...>]
#                       [TESTS_FIRST <suites...>])
#
# Builds the folder's sources (*.cc but *_test.cc, *_tests.cc, *_fuzz.cc,
# *_bench.cc) into one static library; a *_tests.cc is a test program the
# folder adds itself. Beside it, when enabled:
#   - <target>_tests from every *_test.cc, registered with ctest in batches
#     (riduve_test_batches, TESTS_FIRST its FIRST) and labelled <target>;
#   - one libFuzzer executable per *_fuzz.cc (RIDUVE_FUZZ);
#   - <target>_bench from every *_bench.cc (RIDUVE_BENCH).
# A folder adds its own programs, resources and test properties after the call.
function(riduve_folder_library target)
  cmake_parse_arguments(ARG "UI" "" "DEPS;TEST_DEPS;TESTS_FIRST" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "(_tests?|_fuzz|_bench)\\.cc$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(RIDUVE_UNITY_LIBRARIES)
      riduve_unity(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests AND RIDUVE_TESTS)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock_main)
    # Tests find the source tree and the build when they run
    # (platform/fs/testing/build_tree.h): no path is compiled in, so another
    # clone of the same commit hits the compiler cache.
    # Most of a test file's compile time goes to code generation for the
    # templates it shares with its neighbours (GoogleTest, nlohmann-json);
    # compiled together they are generated once. Only where the files' own
    # helpers in anonymous namespaces do not collide.
    if(RIDUVE_UNITY_TESTS AND ${target} IN_LIST RIDUVE_UNITY_TEST_LIBRARIES)
      riduve_unity(${target}_tests)
    endif()
    # Each test carries its library's name as a label (ctest -L); widget
    # tests also "ui", and draw offscreen.
    if(ARG_UI)
      riduve_test_batches(${target}_tests LABELS ${target} ENVIRONMENT QT_QPA_PLATFORM=offscreen FIRST ${ARG_TESTS_FIRST})
      # Every test of this folder (and below) also carries "ui".
      set_property(DIRECTORY APPEND PROPERTY LABELS ui)
    else()
      riduve_test_batches(${target}_tests LABELS ${target} FIRST ${ARG_TESTS_FIRST})
    endif()
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  if(fuzzers AND RIDUVE_FUZZ)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(name ${fuzzer} NAME_WE)
      add_executable(${name} ${fuzzer})
      target_link_libraries(${name} PRIVATE ${target})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${RIDUVE_FUZZ_TARGET_OPTIMIZATION})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY RIDUVE_FUZZERS ${name})
    endforeach()
  endif()

  # A benchmark links what the tests link, so it is built only where that
  # is (a build without tests can still hold the benchmarks that need none).
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  if(benches AND RIDUVE_BENCH AND (RIDUVE_TESTS OR NOT ARG_TEST_DEPS))
    add_executable(${target}_bench ${benches})
    target_link_libraries(${target}_bench PRIVATE ${target} ${ARG_TEST_DEPS} benchmark::benchmark_main)
    target_compile_definitions(${target}_bench PRIVATE RIDUVE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# Precompiled headers, for the kinds of target listed in
# RIDUVE_PRECOMPILED_HEADERS ("tests", "fuzzers", "libraries"): each kind
# shares one precompiled header set, so the heavy headers every file of them
# includes (GoogleTest, nlohmann-json, the standard library) are parsed once
# per build instead of once per object. A precompiled header only serves
# objects compiled with the same code-affecting flags, so the targets of a
# kind all get -pthread and -fPIC (those that link Qt or GLib have them
# already). Where one could not be used, -Winvalid-pch (which CMake adds)
# fails a build with warnings as errors, and clang refuses it anyway. Every
# file then sees these headers first; a build without them (a developer's)
# still finds a file that forgets to include one.
set(riduve_pch_standard_headers
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <sstream> <stdexcept> <string> <thread> <vector>)
# The test programs of the application's widgets share a second set, with the
# Qt headers most of them include. Not QtTest's: it tests macros (the test's
# own build folder) that differ from one program to the next, and g++ will
# not use a precompiled header whose macros it would read differently.
set(riduve_pch_qt_headers
  <QApplication> <QCheckBox> <QClipboard> <QCoreApplication> <QLabel> <QLineEdit> <QMessageBox>
  <QPushButton> <QVBoxLayout> <QWidget>)

# riduve_targets_below(<directory> <variable>): the targets defined in the
# directory and those below it.
function(riduve_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    riduve_targets_below(${subdirectory} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# riduve_links_to(<target> <library> <variable>): whether the target links
# the library, directly or through the libraries it links.
function(riduve_links_to target library out)
  set(queue ${target})
  set(seen)
  while(queue)
    list(POP_FRONT queue current)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" current "${current}")
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    if(current STREQUAL library)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    list(APPEND seen ${current})
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} LINK_LIBRARIES)
      if(links)
        list(APPEND queue ${links})
      endif()
    endif()
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# riduve_includes_qt(<target> <variable>): whether one of the target's own
# files includes a Qt header.
function(riduve_includes_qt target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    if(source MATCHES "\\.cc$" AND EXISTS ${source})
      file(STRINGS ${source} qt REGEX "^#include <Q" LIMIT_COUNT 1)
      if(qt)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# riduve_test_options(): gives every test program (an executable named
# *_tests) the test files' own flags, RIDUVE_TEST_OPTIMIZATION. Called once
# every folder has been added.
function(riduve_test_options)
  if(NOT RIDUVE_TEST_OPTIMIZATION)
    return()
  endif()
  riduve_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      target_compile_options(${target} PRIVATE ${RIDUVE_TEST_OPTIMIZATION})
    endif()
  endforeach()
endfunction()

# riduve_pch_donor(<name> [OPTIONS <compile options...>] HEADERS <headers...>
# [LINK <targets...>]): the target whose precompiled headers the targets of
# one kind reuse. It compiles an empty file with their flags.
function(riduve_pch_donor name)
  cmake_parse_arguments(ARG "" "" "OPTIONS;HEADERS;LINK" ${ARGN})
  set(anchor ${PROJECT_BINARY_DIR}/${name}.cc)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "")
  endif()
  add_library(${name} OBJECT ${anchor})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_compile_options(${name} PRIVATE -pthread -fPIC ${ARG_OPTIONS})
  list(TRANSFORM ARG_HEADERS PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM ARG_HEADERS APPEND ">")
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# riduve_precompile_headers(): gives the targets of each listed kind their
# kind's precompiled headers. Called once every folder has been added.
function(riduve_precompile_headers)
  if(NOT RIDUVE_PRECOMPILED_HEADERS)
    return()
  endif()
  riduve_targets_below(${PROJECT_SOURCE_DIR} targets)
  get_property(fuzzers GLOBAL PROPERTY RIDUVE_FUZZERS)
  set(json_and_standard <nlohmann/json.hpp> ${riduve_pch_standard_headers})
  if("tests" IN_LIST RIDUVE_PRECOMPILED_HEADERS AND RIDUVE_TESTS)
    riduve_pch_donor(riduve_pch_tests OPTIONS ${RIDUVE_TEST_OPTIMIZATION} LINK GTest::gmock
      HEADERS <gtest/gtest.h> <gmock/gmock.h> ${json_and_standard})
    # Linking the widgets' library gives it their flags and Qt's macros.
    if(TARGET riduve_platform_ui)
      riduve_pch_donor(riduve_pch_qt_tests OPTIONS ${RIDUVE_TEST_OPTIMIZATION} LINK GTest::gmock riduve_platform_ui
        HEADERS <gtest/gtest.h> <gmock/gmock.h> ${json_and_standard} ${riduve_pch_qt_headers})
    endif()
  endif()
  if("fuzzers" IN_LIST RIDUVE_PRECOMPILED_HEADERS AND RIDUVE_FUZZ)
    riduve_pch_donor(riduve_pch_fuzzers OPTIONS -fsanitize=fuzzer ${RIDUVE_FUZZ_TARGET_OPTIMIZATION}
      HEADERS ${json_and_standard})
  endif()
  if("libraries" IN_LIST RIDUVE_PRECOMPILED_HEADERS)
    riduve_pch_donor(riduve_pch_libraries HEADERS ${json_and_standard})
  endif()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    set(donor)
    if(target IN_LIST fuzzers)
      set(donor riduve_pch_fuzzers)
    elseif(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      set(donor riduve_pch_tests)
      if(TARGET riduve_pch_qt_tests)
        riduve_includes_qt(${target} qt)
        if(qt)
          riduve_links_to(${target} riduve_platform_ui qt)
        endif()
        if(qt)
          set(donor riduve_pch_qt_tests)
        endif()
      endif()
    elseif(type STREQUAL "STATIC_LIBRARY")
      set(donor riduve_pch_libraries)
    endif()
    if(donor AND TARGET ${donor})
      target_compile_options(${target} PRIVATE -pthread -fPIC)
      target_precompile_headers(${target} REUSE_FROM ${donor})
    endif()
  endforeach()
endfunction()
