# Included by CTest in place of the discovered test cases when the build has
# KESTRO_TEST_BATCHES (scripts/test): lists the test executable's cases and gives CTest the cases
# that have a cost (tests/TestCosts.cmake) one to a process, as the discovered ones, and the
# others a few cases to a process. Under the sanitizers every start of the test executable and
# its leak check at exit take some 0.2 s of a core, more than most cases' own work: on two cores
# the thousands of short cases each in a process of their own took some nine minutes more than
# in batches. A batch runs its cases one after the other in one process, with GoogleTest's own
# report of each, and fails when any of them fails.
#
# The including script sets kestro_test_executable, kestro_test_directory and
# kestro_test_environment.
execute_process(COMMAND "${kestro_test_executable}" --gtest_list_tests
                WORKING_DIRECTORY "${kestro_test_directory}" TIMEOUT 120
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  # One failing test says why, rather than a run with no tests.
  add_test(TestListing "${kestro_test_executable}" --gtest_list_tests)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/TestCosts.cmake)

# The cases of a batch: few enough that a batch of the slower uncosted cases still takes well
# under a minute, so that the last batches do not leave a core idle for long at the end.
set(kestro_batch_size 16)
set(batch "")
set(batch_suite "")

function(kestro_add_case name)
  add_test("${name}" "${kestro_test_executable}" "--gtest_filter=${name}")
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${kestro_test_directory}"
                       SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ENVIRONMENT "${kestro_test_environment}")
endfunction()

# A batch is named after its first case; its filter names every case.
function(kestro_add_batch)
  list(LENGTH ARGN length)
  if(length EQUAL 1)
    kestro_add_case("${ARGN}")
  elseif(length GREATER 1)
    list(GET ARGN 0 first)
    list(JOIN ARGN ":" filter)
    math(EXPR after "${length} - 1")
    if(after EQUAL 1)
      set(name "${first} and the case after it")
    else()
      set(name "${first} and the ${after} cases after it")
    endif()
    add_test("${name}" "${kestro_test_executable}" "--gtest_filter=${filter}")
    set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${kestro_test_directory}"
                         ENVIRONMENT "${kestro_test_environment}")
  endif()
endfunction()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line ${lines})
  if(line MATCHES "^Running main\\(\\)" OR line STREQUAL "")
    continue()
  endif()
  # A suite's line ends with its dot (and a type parameter's comment); a case's line is indented
  # and may end with its parameter's comment.
  if(NOT line MATCHES "^  ")
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
    continue()
  endif()
  string(STRIP "${line}" case)
  string(REGEX REPLACE " +#.*" "" case "${case}")
  set(name "${suite}.${case}")
  set(cost "")
  set(pairs ${kestro_test_costs})
  while(pairs)
    list(POP_FRONT pairs pattern pattern_cost)
    if(name MATCHES "${pattern}")
      set(cost ${pattern_cost})
      break()
    endif()
  endwhile()
  if(cost)
    kestro_add_case("${name}")
    set_tests_properties("${name}" PROPERTIES COST ${cost})
    continue()
  endif()
  # A batch holds the cases of one suite, or of a few small ones in a row: a suite's first case
  # starts a batch of its own once the open one holds half of kestro_batch_size.
  list(LENGTH batch batch_length)
  math(EXPR half "${kestro_batch_size} / 2")
  if(batch_length GREATER_EQUAL kestro_batch_size OR
     (NOT suite STREQUAL batch_suite AND batch_length GREATER_EQUAL half))
    kestro_add_batch(${batch})
    set(batch "")
  endif()
  set(batch_suite "${suite}")
  list(APPEND batch "${name}")
endforeach()
kestro_add_batch(${batch})
