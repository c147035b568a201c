// The reply rule (device/hid_io.h), checked over every combination of a small scope rather than
// by random runs: which exchange of a call is affected; how long after its request the reply
// comes (up to the rule's boundary, 2000 ms, and past it); how the exchange fails, if it does, and
// when a read fails (at once, mid-wait, 1 ms before its wait ends, or again and again while it
// drains); how long the instrument takes to take each write of the call (0, 500, 999 ms); at
// which attempt the instrument becomes reachable (the attempts before are refused at once, as
// when another program has it open unshared); whether another host ended holding the turn, its
// own request's reply on its way, just before the call; and the clock: a precise one, and
// Windows' default timer, whose tick count and timed waits move in 15.625 ms steps. This process
// has called once before, so it keeps its handle on the turn's mutex.
// Each combination's call is followed by calls back to back, on an instrument that answers in
// PROMPT_MS, until well after the last reply of the scope could have arrived.
//
// For every combination:
//  - no reading is made from another request's reply: every reply came within 2000 ms of its
//    request here, so every reading is the instrument's own value or the not-found text;
//  - a reply within 1000 ms of its request, on an attempt that met no failure, is served: the
//    call reads; and every call after it reads;
//  - every call holds the host within the stated bound, 11192 ms, and nothing else but, after an
//    ended holder, the wait for its turn and the 2016 ms an abandoned turn adds;
//  - no handle, event, transfer, lock or hid.dll hold is left after any call (but the one kept
//    handle on the turn's mutex), and the stack records no problem, a conversation outside the
//    turn included.
#include "functions/device_call.h"
#include "observed_call.h"
#include "scenarios.h"
#include "sim.h"

#include "device_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sim::Millis;
using sim::NEVER;

// The plausible instrument's reading.
constexpr const char* PLAUSIBLE = "2.048000";
constexpr Millis PROMPT_MS = 20;
constexpr Millis HOLDER_WRITES_AT = 10; // the other host's request, after the call's setup
constexpr Millis HOLDER_ENDS_AT = 20;
// The last reply of the scope comes before this, counted from the affected call's end; the calls
// after it run until then.
constexpr Millis SETTLED_MS = 2100;
constexpr int MIN_CALLS_AFTER = 3;
// The worst hold of a call, as the contract states it, and what a turn another host ended
// holding adds.
constexpr Millis HOLD_BOUND = 11192;
constexpr Millis ABANDONED_TURN_HOLD = 2016;

enum class Failure {
    None,
    OpenRefused,
    WriteRefusedAtOnce,
    WriteCompletedButFailed,
    WriteCancelledThoughTaken,
    ReadFailedAtOnce,
    ReadFailedMidWait,
    ReadFailedLate,
    ReadFailsAgainInItsDrain,
};
constexpr Failure FAILURES[] = {Failure::None,
                                Failure::OpenRefused,
                                Failure::WriteRefusedAtOnce,
                                Failure::WriteCompletedButFailed,
                                Failure::WriteCancelledThoughTaken,
                                Failure::ReadFailedAtOnce,
                                Failure::ReadFailedMidWait,
                                Failure::ReadFailedLate,
                                Failure::ReadFailsAgainInItsDrain};
const char* failureName(Failure failure) {
    switch (failure) {
    case Failure::None:
        return "no failure";
    case Failure::OpenRefused:
        return "open refused";
    case Failure::WriteRefusedAtOnce:
        return "write refused at once";
    case Failure::WriteCompletedButFailed:
        return "write completed but failed";
    case Failure::WriteCancelledThoughTaken:
        return "write taken, its cancel says aborted";
    case Failure::ReadFailedAtOnce:
        return "read failed at once";
    case Failure::ReadFailedMidWait:
        return "read failed after 500 ms";
    case Failure::ReadFailedLate:
        return "read failed after 999 ms";
    case Failure::ReadFailsAgainInItsDrain:
        return "read failed at once, and 4 times more in its drain";
    }
    return "";
}
// When a failed read's failure comes, after its request was taken (NEVER: not a read's failure).
Millis readFailsAt(Failure failure) {
    switch (failure) {
    case Failure::ReadFailedAtOnce:
    case Failure::ReadFailsAgainInItsDrain:
        return 0;
    case Failure::ReadFailedMidWait:
        return 500;
    case Failure::ReadFailedLate:
        return 999;
    default:
        return NEVER;
    }
}
// The failures that come again while the read drains, 400 ms apart after the first.
constexpr int FAILS_AGAIN = 4;
constexpr Millis FAILS_AGAIN_EVERY = 400;
// A write the instrument took, whose outcome comes just after its wait ran out and says the
// cancel ended it.
constexpr Millis CANCELLED_WRITE_ENDS_AT = 1001;

// The exchanges a call can meet the fault in: readLuminance's four, lightLED's two writes.
struct Exchange {
    const char* name;
    const char* function;
    int index;            // the request's place in its attempt (0 to 3), or the LED write (0, 1)
    std::uint8_t command; // the other host's request of the same kind
    std::uint8_t block;
};
constexpr Exchange EXCHANGES[] = {
    {"serial-number block", "readLuminance", 0, sim::COMMAND_INFO_READ, sim::BLOCK_SERIAL_NUMBER},
    {"name block", "readLuminance", 1, sim::COMMAND_INFO_READ, sim::BLOCK_DEVICE_NAME},
    {"calibration block", "readLuminance", 2, sim::COMMAND_INFO_READ, sim::BLOCK_CALIBRATION},
    {"sample read", "readLuminance", 3, sim::COMMAND_SAMPLE_READ, 0},
    {"first LED write", "lightLED", 0, sim::COMMAND_INFO_READ, sim::BLOCK_SERIAL_NUMBER},
    {"second LED write", "lightLED", 1, sim::COMMAND_SAMPLE_READ, 0},
};
constexpr Millis DELAYS[] = {0, 1, 300, 999, 1000, 1001, 1700, 1990, 1999, 2000, NEVER};
constexpr int REACHABLE_AT[] = {1, 5, 10};
constexpr Millis WRITE_LATENCIES[] = {0, 500, 999};

struct Combination {
    const Exchange* exchange;
    Millis delay;
    Failure failure;
    int reachableAt;
    bool holderEnded;
    Millis writeLatency;
    bool windowsTimer;
};

std::string describe(const Combination& c) {
    std::string delay = c.delay == NEVER ? "never" : std::to_string(c.delay) + " ms";
    return std::string(c.exchange->name) + ", reply " + delay + ", " + failureName(c.failure) +
           ", reachable at attempt " + std::to_string(c.reachableAt) + ", writes taken after " +
           std::to_string(c.writeLatency) + " ms" +
           (c.holderEnded ? ", after a holder ended" : "") +
           (c.windowsTimer ? ", on Windows' timer" : "");
}

bool isLed(const Combination& c) {
    return std::strcmp(c.exchange->function, "lightLED") == 0;
}

// LED writes have no reply and no read: their reads' failures and reply times do not apply.
bool applies(const Combination& c) {
    // The failures that come again all come within the drain, before the reply.
    if (c.failure == Failure::ReadFailsAgainInItsDrain) {
        return !isLed(c) && c.delay > FAILS_AGAIN * FAILS_AGAIN_EVERY;
    }
    if (!isLed(c)) {
        return true;
    }
    return readFailsAt(c.failure) == NEVER && c.delay == 0;
}

sim::Behaviour replyAfter(Millis delay) {
    return delay == NEVER ? sim::mute() : sim::answerAfter(delay);
}

sim::Report requestOf(std::uint8_t command, std::uint8_t block) {
    sim::Report request{};
    request[1] = command;
    if (command == sim::COMMAND_INFO_READ) {
        request[2] = 0x20;
        request[3] = 0x1E;
        request[4] = block;
    }
    return request;
}

struct Outcome {
    std::string reply;
    Millis took;
};

Outcome callNamed(const char* function, std::vector<std::string>& failures,
                  const std::string& where) {
    scenarios::ObservedCall call =
        scenarios::observeCall(scenarios::functionNamed(Xtable, function));
    Outcome outcome{call.reply != nullptr ? call.reply : "(null)", call.took};
    std::free(call.reply);
    std::string left = sim::unsettled();
    if (!left.empty() || call.problemsAdded != 0 || sim::mutexesKept() != 1) {
        failures.push_back(where + ": left behind or recorded: " + left +
                           " (mutexes kept: " + std::to_string(sim::mutexesKept()) + ")");
    }
    if (call.word4 != 1 || call.word5 != 0) {
        failures.push_back(where + ": status words " + std::to_string(call.word4) + " " +
                           std::to_string(call.word5));
    }
    return outcome;
}

// Arms the fault of `c` on the instrument, for the call about to be made.
void arm(const Combination& c, sim::InterfaceId id) {
    int base = sim::requestsSeen(id);
    for (int n = 1; n < c.reachableAt; ++n) {
        sim::onRequest(id, base + n, sim::refuseWrite(ERROR_SHARING_VIOLATION));
    }
    // A readLuminance attempt writes three info blocks, then the sample read follows; a
    // lightLED attempt writes 0xD7, then 0xC7 follows once.
    int request = base + (c.reachableAt - 1) + c.exchange->index + 1;
    int opensBefore = sim::countOf(sim::Service::CreateFileW);
    // Each readLuminance attempt opens a write and a read handle, the sample exchange its own
    // pair after them; each LED write opens one write handle.
    int open = isLed(c)
                   ? opensBefore + c.reachableAt + c.exchange->index
                   : opensBefore + 2 * (c.reachableAt - 1) + 1 + (c.exchange->index == 3 ? 2 : 0);
    switch (c.failure) {
    case Failure::None:
        sim::onRequest(id, request, replyAfter(c.delay));
        break;
    case Failure::OpenRefused:
        sim::failCall(sim::Service::CreateFileW, open, ERROR_SHARING_VIOLATION);
        break;
    case Failure::WriteRefusedAtOnce:
        sim::onRequest(id, request, sim::refuseWrite(ERROR_GEN_FAILURE));
        break;
    case Failure::WriteCompletedButFailed:
        sim::onRequest(id, request, sim::failWrite(ERROR_GEN_FAILURE, 0, c.delay));
        break;
    case Failure::WriteCancelledThoughTaken:
        sim::onRequest(id, request,
                       sim::failWrite(ERROR_OPERATION_ABORTED, CANCELLED_WRITE_ENDS_AT, c.delay));
        break;
    case Failure::ReadFailsAgainInItsDrain: {
        sim::Behaviour again = sim::failRead(ERROR_GEN_FAILURE, 0, c.delay);
        again.failsAgain = FAILS_AGAIN;
        again.againEveryMs = FAILS_AGAIN_EVERY;
        sim::onRequest(id, request, again);
        break;
    }
    default:
        sim::onRequest(id, request,
                       sim::failRead(ERROR_GEN_FAILURE, readFailsAt(c.failure), c.delay));
        break;
    }
    sim::setWriteLatency(id, c.writeLatency);
}

// The longest hold met, beside what an ended holder adds, and where: for the summary line.
struct Longest {
    Millis took = 0;
    std::string where;
};
Longest longest;

std::vector<std::string> runCombination(const Combination& c) {
    std::vector<std::string> failures;
    const std::string name = describe(c);
    startAfresh();
    sim::useWindowsTimer(c.windowsTimer);
    sim::guardTurn(sim::widen(scenarios::INSTRUMENT_MUTEX));
    sim::InterfaceId id = sim::attachInstrument();
    sim::setDefaultBehaviour(id, sim::answerAfter(PROMPT_MS));
    Outcome first = callNamed("readLuminance", failures, name + ", the call before");
    if (first.reply != PLAUSIBLE) {
        failures.push_back(name + ": the call before replied \"" + first.reply + "\"");
    }
    Millis waitsFor = 0;
    if (c.holderEnded) {
        Millis now = sim::now();
        sim::holdMutexElsewhere(sim::widen(scenarios::INSTRUMENT_MUTEX), now + HOLDER_ENDS_AT,
                                true);
        sim::requestElsewhere(id, requestOf(c.exchange->command, c.exchange->block),
                              now + HOLDER_WRITES_AT, replyAfter(c.delay));
        waitsFor = HOLDER_ENDS_AT + ABANDONED_TURN_HOLD;
    }
    arm(c, id);
    const char* expected = isLed(c) ? scenarios::LED_SUCCESS : PLAUSIBLE;
    Outcome affected = callNamed(c.exchange->function, failures, name);
    sim::setWriteLatency(id, 0);
    bool rightOrNotFound = affected.reply == expected || affected.reply == scenarios::NOT_FOUND;
    if (!rightOrNotFound) {
        failures.push_back(name + ": replied \"" + affected.reply + "\"");
    }
    bool served = c.failure == Failure::None && c.delay < IO_TIMEOUT_MS;
    if (served && affected.reply != expected) {
        failures.push_back(name + ": a reply within 1000 ms, no failure, yet \"" + affected.reply +
                           "\"");
    }
    // The stated bound, and nothing but what an ended holder adds.
    Millis bound = HOLD_BOUND + waitsFor;
    if (affected.took - waitsFor > longest.took) {
        longest = {affected.took - waitsFor, name};
    }
    if (affected.took > bound) {
        failures.push_back(name + ": held the host " + std::to_string(affected.took) +
                           " ms, over " + std::to_string(bound));
    }
    // A read failure that comes after its request's reply (which the read took) is another
    // request's failure, for whichever read is pending then: one call after may meet it, and
    // gives up, as it must; it can make no reading wrong.
    Millis failsAt = readFailsAt(c.failure);
    int strayFailures = failsAt != NEVER && failsAt != 0 && c.delay < failsAt;
    Millis until = sim::now() + SETTLED_MS;
    for (int n = 1; n <= MIN_CALLS_AFTER || sim::now() < until; ++n) {
        std::string where = name + ", call " + std::to_string(n) + " after";
        Outcome after = callNamed("readLuminance", failures, where);
        if (after.reply == scenarios::NOT_FOUND && strayFailures > 0) {
            --strayFailures;
            continue;
        }
        if (after.reply != PLAUSIBLE) {
            failures.push_back(where + ": replied \"" + after.reply + "\" in " +
                               std::to_string(after.took) + " ms");
        }
    }
    return failures;
}

TEST(ReplyRule, HoldsOverEveryCombinationOfTheScope) {
    auto began = std::chrono::steady_clock::now();
    int combinations = 0;
    int failed = 0;
    std::vector<std::string> shown;
    for (const Exchange& exchange : EXCHANGES) {
        for (Millis delay : DELAYS) {
            for (Failure failure : FAILURES) {
                for (int reachableAt : REACHABLE_AT) {
                    for (bool holderEnded : {false, true}) {
                        for (Millis latency : WRITE_LATENCIES) {
                            for (bool windowsTimer : {false, true}) {
                                Combination c{&exchange,   delay,   failure,     reachableAt,
                                              holderEnded, latency, windowsTimer};
                                if (!applies(c)) {
                                    continue;
                                }
                                ++combinations;
                                std::vector<std::string> failures = runCombination(c);
                                if (!failures.empty()) {
                                    ++failed;
                                    if (shown.size() < 40) {
                                        shown.push_back(
                                            failures.front() +
                                            (failures.size() > 1
                                                 ? " (and " + std::to_string(failures.size() - 1) +
                                                       " more)"
                                                 : ""));
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    startAfresh();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // On standard error: the product's "Error: %d" lines go to standard output.
    std::fprintf(stderr,
                 "reply rule: %d combinations, %d failed, in %.2f s; longest hold %llu ms (%s)\n",
                 combinations, failed, seconds, static_cast<unsigned long long>(longest.took),
                 longest.where.c_str());
    for (const std::string& line : shown) {
        ADD_FAILURE() << line;
    }
    EXPECT_EQ(failed, 0);
}

} // namespace
