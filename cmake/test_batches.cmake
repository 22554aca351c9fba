# Included by ctest (see riduve_test_batches in Riduve.cmake), with
#   riduve_batch_program     the test program
#   riduve_batch_launcher    the command each batch runs through (empty: none)
#   riduve_batch_name        its target name, which names its batches
#   riduve_batch_directory   where its tests run
#   riduve_batch_list        the file that keeps its batches between runs
#   riduve_batch_results     where every batch writes its XML report
#   riduve_batch_properties  properties every batch carries
#   riduve_batch_timeout     seconds a test may take (none: ctest's default)
#   riduve_batch_size        the most tests a batch runs
#   riduve_batch_first       suites whose batches ctest starts first
#   riduve_batch_first_cost  the COST that makes it do so
#   riduve_batch_include     the file that sets these
# Adds one ctest test per batch: tests of one suite, in the program's order.

cmake_policy(VERSION 3.25)  # for this file only: include() gives it its own policy scope

if(NOT EXISTS "${riduve_batch_program}")
  # Not built (a build of some targets only): a test that fails when asked
  # for, and that no label selects.
  add_test("${riduve_batch_name}_NOT_BUILT" "${riduve_batch_name}_NOT_BUILT")
  return()
endif()

# Listed again when the program, its settings or this file changed since.
if(NOT EXISTS "${riduve_batch_list}" OR "${riduve_batch_program}" IS_NEWER_THAN "${riduve_batch_list}"
   OR "${riduve_batch_include}" IS_NEWER_THAN "${riduve_batch_list}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${riduve_batch_list}")
  execute_process(COMMAND "${riduve_batch_program}" --gtest_list_tests
    WORKING_DIRECTORY "${riduve_batch_directory}" TIMEOUT 300
    OUTPUT_VARIABLE listing ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    # A failing test says so, with the program's own words when run.
    file(WRITE "${riduve_batch_list}.failed"
      "add_test([==[${riduve_batch_name}:listing]==] [==[${riduve_batch_program}]==] --gtest_list_tests)\n"
      "set_tests_properties([==[${riduve_batch_name}:listing]==] PROPERTIES ${riduve_batch_properties})\n")
    include("${riduve_batch_list}.failed")
    return()
  endif()

  # "Suite." (perhaps "  # TypeParam = ..."), then "  Test" (perhaps
  # "  # GetParam() = ...") for each of its tests. The parameters' printed
  # values may hold anything; list separators are taken out before
  # splitting into lines, and only names are kept.
  string(REGEX REPLACE "[][;]" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  unset(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(tests_of_${suite})
    elseif(DEFINED suite AND line MATCHES "^  ([A-Za-z0-9_/]+)( +#.*)?$")
      list(APPEND tests_of_${suite} "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  set(script "# Batches of ${riduve_batch_program}, written when ctest last listed them.\n")
  set(launcher)
  foreach(word IN LISTS riduve_batch_launcher)
    string(APPEND launcher "[==[${word}]==] ")
  endforeach()
  set(reports)
  foreach(suite IN LISTS suites)
    list(LENGTH tests_of_${suite} count)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR batches "(${count} + ${riduve_batch_size} - 1) / ${riduve_batch_size}")
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")  # batches of even size
    set(index 0)
    while(index LESS count)
      math(EXPR number "${index} / ${size} + 1")
      if(riduve_batch_size EQUAL 1)
        list(GET tests_of_${suite} ${index} test)
        set(name "${riduve_batch_name}:${suite}.${test}")
        set(filter "${suite}.${test}")
        set(length 1)
      elseif(batches EQUAL 1)
        set(name "${riduve_batch_name}:${suite}")
        set(filter "${suite}.*")
        set(length ${count})
      else()
        set(name "${riduve_batch_name}:${suite}#${number}")
        list(SUBLIST tests_of_${suite} ${index} ${size} chosen)
        list(TRANSFORM chosen PREPEND "${suite}.")
        list(JOIN chosen ":" filter)
        list(LENGTH chosen length)
      endif()
      # The report is named after the batch (scripts/ctest-summary finds it
      # so); two names that would share one are refused.
      string(MAKE_C_IDENTIFIER "${name}" report)
      if(report IN_LIST reports)
        message(FATAL_ERROR "${riduve_batch_program}: the batches of two suites would share the report ${report}")
      endif()
      list(APPEND reports "${report}")
      string(APPEND script
        "add_test([==[${name}]==] ${launcher}[==[${riduve_batch_program}]==] [==[--gtest_filter=${filter}]==] "
        "[==[--gtest_output=xml:${riduve_batch_results}/${report}.xml]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${riduve_batch_directory}]==]${riduve_batch_properties})\n")
      if(suite IN_LIST riduve_batch_first)
        string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES COST ${riduve_batch_first_cost})\n")
      endif()
      if(riduve_batch_timeout)
        math(EXPR timeout "${riduve_batch_timeout} * ${length}")
        string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout})\n")
      endif()
      math(EXPR index "${index} + ${size}")
    endwhile()
  endforeach()
  file(WRITE "${riduve_batch_list}" "${script}")
endif()

include("${riduve_batch_list}")
