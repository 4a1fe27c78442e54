# How CTest schedules the tests, in one place.
#
# Most tests wait rather than compute: an end-to-end run spends most of its
# time on the virtual camera's timers (one took 2.0 s of wall time and 0.54 s
# of processor time), so the stages give ctest QUORLIN_TEST_SLOTS_PER_CORE
# slots per core (QUORLIN_TEST_JOBS in scripts/lib.sh). A test that computes
# claims a core's slots, or more (PROCESSORS), so that it does not crowd out
# the others' processor time, and the longest start first (COST, in about
# the seconds they take where they take longest: the bounded checks under
# the sanitizers and qemu; ctest orders by it until it has measured the
# tests itself, in Testing/Temporary/CTestCostData.txt).
#
# By label, so that a test keeps its place when it is renamed or added: a
# CMakeLists.txt that adds such tests calls quorlin_schedule_tests() at its end.
set(QUORLIN_TEST_SLOTS_PER_CORE 4)

# label, cost, cores, in order of precedence.
set(quorlin_test_schedule
  soak-bounds 120 1
  soak 10 2
  bounded 60 1
  complete 20 1
  stress 5 1)

function(quorlin_schedule_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    set(rest ${quorlin_test_schedule})
    while(rest)
      list(POP_FRONT rest label cost cores)
      if(label IN_LIST labels)
        math(EXPR slots "${cores} * ${QUORLIN_TEST_SLOTS_PER_CORE}")
        set_tests_properties(${test} PROPERTIES COST ${cost} PROCESSORS ${slots})
        break()
      endif()
    endwhile()
  endforeach()
endfunction()
