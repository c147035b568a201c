# Every test has a timeout, so that a hang (a lock never released, a read that never returns)
# ends the run in minutes and names the test, instead of holding it for CTest's own default of
# 1500 s. The values bound a hang, not speed: each is tens of times what the test takes on a
# busy 2-core machine, so only a test that no longer makes progress reaches it.
#
#   ORVANE_TEST_TIMEOUT       any test that sets no TIMEOUT of its own (a Wine test's first run
#                             makes the Wine prefix: about 15 s here, several times that on a
#                             busy machine)
#   ORVANE_UNIT_TEST_TIMEOUT  each GoogleTest case of the native suite (milliseconds each, a few
#                             seconds under ThreadSanitizer on a busy machine)
#   ORVANE_E2E_TEST_TIMEOUT   an e2e test that sets none (it may build the other architecture
#                             first)
set(ORVANE_TEST_TIMEOUT 600 CACHE STRING "Seconds before CTest ends a test that sets no TIMEOUT")
set(ORVANE_UNIT_TEST_TIMEOUT 120 CACHE STRING "Seconds before CTest ends one native test case")
set(ORVANE_E2E_TEST_TIMEOUT 900 CACHE STRING "Seconds before CTest ends an e2e test that sets none")
# What CTest itself applies to a test without a TIMEOUT, also when it runs without a preset
# (include(CTest) writes it into DartConfiguration.tcl).
set(DART_TESTING_TIMEOUT ${ORVANE_TEST_TIMEOUT})

# Gives every test of the current folder that has no TIMEOUT the default one; called at the end
# of each folder that adds tests. (CTest's own default above covers a folder that does not.)
function(orvane_default_test_timeouts)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} TIMEOUT timeout)
        if(NOT timeout)
            get_test_property(${test} LABELS labels)
            set(value ${ORVANE_TEST_TIMEOUT})
            if(labels AND "e2e" IN_LIST labels)
                set(value ${ORVANE_E2E_TEST_TIMEOUT})
            endif()
            set_tests_properties(${test} PROPERTIES TIMEOUT ${value})
        endif()
    endforeach()
endfunction()
