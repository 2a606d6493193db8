# Included by CTest after the discovered test cases: gives the long cases a COST, so that a
# parallel run starts them first and the short cases fill the cores beside them. In the order
# of the test list the longest cases came late, and on two cores the run ended with one or two
# of them running alone for minutes. The costs are rough seconds under the sanitizers; the
# first pattern that matches a case's name gives its cost, and CTest's own timings of a
# previous run in the same build folder take over from them. With KESTRO_TEST_BATCHES,
# TestBatches.cmake reads the table: a case with a cost runs in a process of its own, the others
# a few to a process, after them.
#
# Only the in-process case of a fast-mode program has a cost: its external case reads the
# interpreter's run that the in-process one stores, and must not start beside it.
set(kestro_test_costs
    "SharedProgramsDifferential.*/(finch|plover)" 50
    "SharedProgramsDifferential" 18
    "RepeatedInvalidationTest" 40
    "PipelineProgram.*/collatz" 35
    "RealModulesReplay.*/fpdouble_heron_fpu" 8
    "RealModulesReplay.*/fpdouble" 30
    "RealModulesReplay.*/(primes_(finch|plover)|collatz|fletcher_(finch|plover))" 20
    "RealModulesReplay.*/wide" 11
    "FastModeRefusedCompiler" 20
    "TranslationRuntimeApiTest.TheExecutableExports" 20
    "CryptProgram" 19
    "(CachedProgram|SharedProgram|BigEndianProgram).*/primes_(finch|plover)" 12
    "FastModeProgram.*/(primes_(finch|plover)|fp[a-z]+_(finch|plover|wren|heron))[A-Za-z0-9_]*_InProcess" 10
    "FastModeTrace.*/fp" 9
    "FastModeBenchProgram.*/nsichneu" 10
    "PipelineProgram.*/wide" 7
    "ControlFlowSystemDifferentialTest" 6)
foreach(test ${kestro_tests_TESTS})
  set(pairs ${kestro_test_costs})
  while(pairs)
    list(POP_FRONT pairs pattern cost)
    if(test MATCHES "${pattern}")
      set_tests_properties("${test}" PROPERTIES COST ${cost})
      break()
    endif()
  endwhile()
endforeach()
