# riduve_unity(<target> <batch size>): compiles the target's files together,
# <batch size> to an object. The files' own helpers (in anonymous
# namespaces) must then have distinct names across the target.
function(riduve_unity target batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A type from a file's anonymous namespace in a member of one of its
    # classes is only suspicious in a header; g++ takes the included files of
    # a unity object for headers.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# riduve_folder_library(<target> [UI] [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Builds the folder's sources (*.cc but *_test.cc, *_tests.cc, *_fuzz.cc,
# *_bench.cc) into one static library; a *_tests.cc is a test program the
# folder adds itself. Beside it, when enabled:
#   - <target>_tests from every *_test.cc, registered with ctest and labelled
#     <target>;
#   - one libFuzzer executable per *_fuzz.cc (RIDUVE_FUZZ);
#   - <target>_bench from every *_bench.cc (RIDUVE_BENCH).
# A folder adds its own programs, resources and test properties after the call.
function(riduve_folder_library target)
  cmake_parse_arguments(ARG "UI" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "(_tests?|_fuzz|_bench)\\.cc$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(RIDUVE_UNITY_LIBRARIES)
      riduve_unity(${target} 8)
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
      riduve_unity(${target}_tests 6)
    endif()
    if(RIDUVE_TEST_OPTIMIZATION)
      target_compile_options(${target}_tests PRIVATE ${RIDUVE_TEST_OPTIMIZATION})
    endif()
    # Each test carries its library's name as a label (ctest -L); widget
    # tests also "ui", and draw offscreen.
    if(ARG_UI)
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS ${target} ENVIRONMENT QT_QPA_PLATFORM=offscreen)
      # Every test of this folder (and below) also carries "ui".
      set_property(DIRECTORY APPEND PROPERTY LABELS ui)
    else()
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS ${target})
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

  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  if(benches AND RIDUVE_BENCH)
    add_executable(${target}_bench ${benches})
    target_link_libraries(${target}_bench PRIVATE ${target} ${ARG_TEST_DEPS} benchmark::benchmark_main)
    target_compile_definitions(${target}_bench PRIVATE RIDUVE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
