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
#   ORVANE_EXHAUSTIVE_TEST_TIMEOUT  the reply rule's exhaustive check (5 s natively, about 60 s
#                             under ThreadSanitizer, 120 s under valgrind here)
#   ORVANE_E2E_TEST_TIMEOUT   an e2e test that sets none (it may build the other architecture
#                             first)
set(ORVANE_TEST_TIMEOUT 600 CACHE STRING "Seconds before CTest ends a test that sets no TIMEOUT")
set(ORVANE_UNIT_TEST_TIMEOUT 120 CACHE STRING "Seconds before CTest ends one native test case")
set(ORVANE_EXHAUSTIVE_TEST_TIMEOUT 900 CACHE STRING "Seconds before CTest ends the exhaustive check")
set(ORVANE_E2E_TEST_TIMEOUT 900 CACHE STRING "Seconds before CTest ends an e2e test that sets none")

# Every native test program also runs under a memory limit of its own (cmake/limit-memory.sh):
# one that runs away with memory fails at ORVANE_TEST_MEMORY_MB, tens of times what it needs,
# instead of taking the machine's memory until the system ends it.
set(ORVANE_TEST_MEMORY_MB 4096 CACHE STRING "Megabytes a native test program may take")
set(ORVANE_LIMIT_MEMORY ${CMAKE_CURRENT_LIST_DIR}/limit-memory.sh)

# Sets `out` to the command prefix that runs a native test program under that limit: on its
# address space, or, for a sanitizer build (whose shadow memory reserves terabytes of address
# space), on its resident memory through the sanitizer's own check.
function(orvane_memory_limited out)
    if(ORVANE_SANITIZE OR ORVANE_TSAN)
        set(mode rss)
    else()
        set(mode address)
    endif()
    set(${out} ${ORVANE_LIMIT_MEMORY} ${mode} ${ORVANE_TEST_MEMORY_MB} PARENT_SCOPE)
endfunction()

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
