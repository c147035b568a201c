// The device scenarios. Times are virtual milliseconds: every transfer wait is 1000 ms, retries
// come 100 ms apart, the LED's two writes PULSE apart, and nothing else takes time, so each call's
// duration is exact.
#include "scenarios.h"

#include "conversion_cases.h"

#include <cstdio>
#include <cstring>
#include <memory>

// The stack's services as the scenarios call them themselves, to play another process.
#if defined(_WIN32)
#define SIM_CALL(name) sim_##name
#else
#define SIM_CALL(name) name
#endif

namespace scenarios {

namespace {

using sim::Behaviour;
using sim::InterfaceId;
using sim::Millis;

// What a correct reading of the plausible instrument replies.
constexpr const char* PLAUSIBLE_READING = "2.048000";
constexpr DWORD REFUSED = ERROR_GEN_FAILURE;
// The LED's two writes come this far apart.
constexpr Millis PULSE = 100;

Step call(const char* function, const char* reply, Millis ms = 0) {
    return Step{nullptr, function, reply, ms, ms};
}

Step callAfter(std::function<void(World&)> before, const char* function, const char* reply,
               Millis ms = 0) {
    return Step{std::move(before), function, reply, ms, ms};
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

// The requests the instrument took, by command and the byte that qualifies it (block address or
// LED value; 0 for the sample read).
std::vector<std::pair<std::uint8_t, std::uint8_t>> requestsTaken(InterfaceId id) {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> requests;
    for (const sim::ReceivedReport& report : sim::reportsReceived(id)) {
        std::uint8_t command = report.bytes[1];
        std::uint8_t qualifier = command == sim::COMMAND_INFO_READ   ? report.bytes[4]
                                 : command == sim::COMMAND_LED_WRITE ? report.bytes[2]
                                                                     : 0;
        requests.emplace_back(command, qualifier);
    }
    return requests;
}

using Requests = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
const Requests ONE_READING = {{0xC8, 0x00}, {0xC8, 0x20}, {0xC8, 0x40}, {0xC2, 0x00}};

std::string describe(const Requests& requests) {
    std::string text;
    for (const auto& [command, qualifier] : requests) {
        text += (text.empty() ? "" : " ") + hex(command) + "/" + hex(qualifier);
    }
    return "[" + text + "]";
}

void expectRequests(Failures& failures, InterfaceId id, const Requests& expected) {
    Requests taken = requestsTaken(id);
    expect(failures, taken == expected,
           "instrument took " + describe(taken) + ", expected " + describe(expected));
}

// Every request has report ID 0 and zero in each byte its command does not name.
void expectCleanRequests(Failures& failures, InterfaceId id) {
    for (const sim::ReceivedReport& report : sim::reportsReceived(id)) {
        std::size_t named = report.bytes[1] == sim::COMMAND_INFO_READ   ? 5
                            : report.bytes[1] == sim::COMMAND_LED_WRITE ? 3
                                                                        : 2;
        bool clean = report.bytes[0] == 0;
        for (std::size_t i = named; i < report.bytes.size(); ++i) {
            clean = clean && report.bytes[i] == 0;
        }
        expect(failures, clean, "request " + hex(report.bytes[1]) + " has stray bytes");
    }
}

void expectLedWrites(Failures& failures, InterfaceId id,
                     const std::vector<std::pair<Millis, std::uint8_t>>& expected) {
    std::vector<std::pair<Millis, std::uint8_t>> writes;
    for (const sim::LedWrite& write : sim::ledWrites(id)) {
        writes.emplace_back(write.at, write.value);
    }
    std::string got;
    for (const auto& [at, value] : writes) {
        got += " " + hex(value) + "@" + std::to_string(at);
    }
    expect(failures, writes == expected, "LED writes were" + got);
}

std::function<void(World&)> attach(sim::Instrument instrument) {
    return [instrument](World& world) {
        world.interfaces.push_back(sim::attachInstrument(instrument));
    };
}

std::function<void(World&)> attachPlausible() {
    return attach(sim::plausibleInstrument());
}

// Every wait on a transfer's event is a transfer's full 1000 ms or a drain's (which
// follows a wait that ended); none is cut short by a late attempt.
void expectFullReadWaits(Failures& failures) {
    const std::vector<sim::Call>& calls = sim::calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const sim::Call& c = calls[i];
        if (c.service != sim::Service::WaitForSingleObject || c.milliseconds == 10000) {
            continue; // the turn's
        }
        bool afterTransfer = i > 0 && (calls[i - 1].service == sim::Service::GetLastError);
        bool drain = i > 2 && calls[i - 2].service == sim::Service::ReadFile &&
                     calls[i - 3].service == sim::Service::GetTickCount64;
        expect(failures, !afterTransfer || drain || c.milliseconds == 1000,
               "a transfer waited " + std::to_string(c.milliseconds) + " ms at " +
                   std::to_string(c.at) + " ms, not its 1000");
    }
}

void addConversionCases(std::vector<Scenario>& all) {
    for (const ConversionCase& value : CONVERSION_CASES) {
        char name[96];
        std::snprintf(name, sizeof(name), "reading: five samples of 0x%04X, slope %d, offset %d",
                      value.sample, value.slope, value.offset);
        sim::Instrument instrument = sim::withCalibration(
            sim::withSamples(sim::plausibleInstrument(), value.sample), value.slope, value.offset);
        all.push_back({name,
                       attach(instrument),
                       {call("readLuminance", value.reply)},
                       [](const World& world, Failures& failures) {
                           expectRequests(failures, world.interfaces[0], ONE_READING);
                           expectCleanRequests(failures, world.interfaces[0]);
                       }});
    }
}

void addDiscovery(std::vector<Scenario>& all) {
    all.push_back({"no instrument: nothing is sent, the next call searches again",
                   [](World& world) {
                       world.interfaces.push_back(sim::attachOtherHidDevice(0x046D, 0xC52B));
                   },
                   {call("readLuminance", NOT_FOUND), call("lightLED", NOT_FOUND),
                    call("testExternal", "Orvane External Successfully Integrated."),
                    callAfter(attachPlausible(), "readLuminance", PLAUSIBLE_READING)},
                   [](const World& world, Failures& failures) {
                       expect(failures, sim::reportsReceived(world.interfaces[0]).empty(),
                              "the other HID device received a report");
                   }});

    all.push_back({"two instruments: the one enumerated first is chosen and stays chosen",
                   [](World& world) {
                       auto ids = sim::attachTwoInstrumentsSecondEnumeratedFirst();
                       sim::setCalibration(ids[0], 2000, -500);
                       world.interfaces = {ids[0], ids[1]};
                   },
                   {call("readLuminance", "3.596000"), call("lightLED", LED_SUCCESS, PULSE),
                    call("readLuminance", "3.596000")},
                   [](const World& world, Failures& failures) {
                       expect(failures, sim::reportsReceived(world.interfaces[1]).empty(),
                              "the instrument enumerated second received a report");
                   }});

    all.push_back({"passed over: wrong IDs, a path that opens one way only, a path too long "
                   "or too wide to keep",
                   [](World& world) {
                       sim::attachOtherHidDevice(sim::INSTRUMENT_VENDOR_ID, 0x002C);
                       sim::attachOtherHidDevice(0x30EA, sim::INSTRUMENT_PRODUCT_ID);
                       sim::attachInstrumentOpeningOnlyForWriting();
                       sim::attachInstrumentOpeningOnlyForReading();
                       sim::attachInstrumentAt(sim::Path(256, 'a'));
                       sim::Path wide = sim::widen("\\\\?\\hid#wide");
                       wide.push_back(static_cast<WCHAR>(0x0100));
                       sim::attachInstrumentAt(wide);
                       world.interfaces.push_back(sim::attachInstrument(
                           sim::withCalibration(sim::plausibleInstrument(), 0, 1234)));
                   },
                   {call("readLuminance", "1.234000")},
                   nullptr});

    all.push_back({"a path of exactly 255 characters is kept whole",
                   [](World& world) {
                       world.interfaces.push_back(sim::attachInstrumentAt(sim::Path(255, 'p')));
                   },
                   {call("readLuminance", PLAUSIBLE_READING), call("lightLED", LED_SUCCESS, PULSE)},
                   nullptr});

    all.push_back({"an instrument whose first collection has other report lengths: the second, "
                   "with the 65-byte reports, is taken and read",
                   [](World& world) {
                       world.interfaces.push_back(sim::attachCollectionWithReports(9, 9));
                       world.interfaces.push_back(sim::attachInstrument());
                   },
                   {call("readLuminance", PLAUSIBLE_READING), call("lightLED", LED_SUCCESS, PULSE)},
                   [](const World& world, Failures& failures) {
                       expect(failures, sim::reportsReceived(world.interfaces[0]).empty(),
                              "the collection with other report lengths received a report");
                       Requests both = ONE_READING;
                       both.insert(both.end(), {{0xC1, 0xD7}, {0xC1, 0xC7}});
                       expectRequests(failures, world.interfaces[1], both);
                   }});

    // Output not 65 bytes, or input not 65 bytes: a 65-byte write does not fit the one, and a
    // 65-byte read either takes a shorter report or is refused for a longer one.
    all.push_back({"only collections with other report lengths: not found, nothing sent to "
                   "them, and the instrument is found once it is attached",
                   [](World& world) {
                       const std::pair<std::uint16_t, std::uint16_t> lengths[] = {
                           {9, 9}, {65, 64}, {65, 66}, {64, 65}, {129, 65}, {0, 0}};
                       for (const auto& [input, output] : lengths) {
                           world.interfaces.push_back(
                               sim::attachCollectionWithReports(input, output));
                       }
                   },
                   {call("readLuminance", NOT_FOUND), call("lightLED", NOT_FOUND),
                    callAfter(attachPlausible(), "readLuminance", PLAUSIBLE_READING)},
                   [](const World& world, Failures& failures) {
                       for (std::size_t i = 0; i + 1 < world.interfaces.size(); ++i) {
                           expect(failures, sim::reportsReceived(world.interfaces[i]).empty(),
                                  "collection " + std::to_string(i + 1) + " received a report");
                       }
                       expectRequests(failures, world.interfaces.back(), ONE_READING);
                   }});

    all.push_back({"paths that open only one way, and no other instrument: not found",
                   [](World&) {
                       sim::attachInstrumentOpeningOnlyForWriting();
                       sim::attachInstrumentOpeningOnlyForReading();
                   },
                   {call("readLuminance", NOT_FOUND), call("lightLED", NOT_FOUND)},
                   nullptr});
}

void addReading(std::vector<Scenario>& all) {
    all.push_back({"the calibration is read afresh on every call",
                   attachPlausible(),
                   {call("readLuminance", PLAUSIBLE_READING),
                    callAfter([](World& w) { sim::setCalibration(w.interfaces[0], 2000, -500); },
                              "readLuminance", "3.596000"),
                    callAfter(
                        [](World& w) {
                            sim::setSamples(w.interfaces[0], {0, 0, 0, 0, 0});
                        },
                        "readLuminance", "-0.500000")},
                   [](const World& world, Failures& failures) {
                       Requests three;
                       for (int i = 0; i < 3; ++i) {
                           three.insert(three.end(), ONE_READING.begin(), ONE_READING.end());
                       }
                       expectRequests(failures, world.interfaces[0], three);
                   }});

    all.push_back({"calibration read fails twice: three attempts 100 ms apart, then the reading",
                   [](World& world) {
                       InterfaceId id = sim::attachInstrument();
                       sim::onRequest(id, 1, sim::refuseWrite(REFUSED));
                       sim::onRequest(id, 2, sim::refuseWrite(REFUSED));
                       world.interfaces.push_back(id);
                   },
                   {call("readLuminance", PLAUSIBLE_READING, 200)},
                   [](const World& world, Failures& failures) {
                       expectRequests(failures, world.interfaces[0], ONE_READING);
                       for (const sim::ReceivedReport& report :
                            sim::reportsReceived(world.interfaces[0])) {
                           expect(failures, report.at == 200,
                                  "a request was taken at " + std::to_string(report.at) + " ms");
                       }
                   }});

    all.push_back({"mute instrument: one attempt times out, no retry after 1000 ms, not found",
                   [](World& world) { world.interfaces.push_back(sim::attachMuteInstrument()); },
                   // The read gives up at 1000 ms and waits out the reply on its way until 2000.
                   {call("readLuminance", NOT_FOUND, 2100),
                    // Writes alone still go through to a mute instrument.
                    call("lightLED", LED_SUCCESS, PULSE)},
                   [](const World& world, Failures& failures) {
                       expectRequests(failures, world.interfaces[0],
                                      {{0xC8, 0x00}, {0xC1, 0xD7}, {0xC1, 0xC7}});
                   }});

    // Replies are not matched with requests, so a failed read may have met another request's
    // failure: its own reply is waited out for 2000 ms after it (when it came within the read's
    // wait is not known), until 2400 ms, and the retry delay then ends past the window: no
    // second attempt.
    all.push_back({"every info-block read fails after 400 ms: one attempt, its reply waited out, "
                   "given up at 2500 ms",
                   [](World& world) {
                       InterfaceId id = sim::attachInstrument();
                       sim::onCommand(id, sim::COMMAND_INFO_READ, sim::failRead(REFUSED, 400));
                       world.interfaces.push_back(id);
                   },
                   {call("readLuminance", NOT_FOUND, 2500)},
                   [](const World& world, Failures& failures) {
                       expectRequests(failures, world.interfaces[0], {{0xC8, 0x00}});
                   }});

    all.push_back({"the calibration block's read times out: the attempt ends, not found",
                   [](World& world) {
                       world.interfaces.push_back(sim::attachInstrumentWhoseNthReadTimesOut(3));
                   },
                   {call("readLuminance", NOT_FOUND, 2100)},
                   [](const World& world, Failures& failures) {
                       expectRequests(failures, world.interfaces[0],
                                      {{0xC8, 0x00}, {0xC8, 0x20}, {0xC8, 0x40}});
                   }});

    all.push_back(
        {"the sample read times out: not found, and the next call searches again",
         [](World& world) { world.interfaces.push_back(sim::attachInstrumentMuteForSamples()); },
         {call("readLuminance", NOT_FOUND, 2000),
          callAfter(
              [](World& w) {
                  sim::onCommand(w.interfaces[0], sim::COMMAND_SAMPLE_READ, sim::answerAtOnce());
              },
              "readLuminance", PLAUSIBLE_READING)},
         [](const World&, Failures& failures) {
             // Two searches: the first call's record was given up.
             expect(failures, sim::countOf(sim::Service::SetupDiGetClassDevsW) == 2,
                    "expected a second search after the not-found reply");
         }});

    // A loaded machine: the instrument answers within the read's second, but its caller is handed
    // the reply only after its wait has run out. The reply is in the buffer and gone from the
    // device: it is read, not thrown away as a timeout.
    all.push_back({"a reply that came in time but reached its late-running caller after the "
                   "read's wait ran out is the reply",
                   [](World& world) {
                       InterfaceId id = sim::attachInstrument();
                       sim::onCommand(id, sim::COMMAND_SAMPLE_READ, sim::answerAfter(990));
                       sim::setReadHandOver(id, 30);
                       world.interfaces.push_back(id);
                   },
                   {call("readLuminance", PLAUSIBLE_READING, 1020)},
                   [](const World& world, Failures& failures) {
                       expectRequests(failures, world.interfaces[0], ONE_READING);
                   }});

    // The read fails at once: the reply to its request may still come, and is waited out for the
    // read's bound and the drain's.
    all.push_back({"the sample read fails: not found",
                   [](World& world) {
                       InterfaceId id = sim::attachInstrument();
                       sim::onCommand(id, sim::COMMAND_SAMPLE_READ,
                                      sim::failRead(ERROR_GEN_FAILURE));
                       world.interfaces.push_back(id);
                   },
                   {call("readLuminance", NOT_FOUND, 2000)},
                   nullptr});

    all.push_back(
        // The cancelled write may have reached the instrument all the same: a reading drains
        // its read handle 2000 ms for the reply; the LED writes have none to wait for.
        {"stalling instrument: a write that never completes is abandoned after 1000 ms",
         [](World& world) { world.interfaces.push_back(sim::attachStallingInstrument()); },
         {call("readLuminance", NOT_FOUND, 3100), call("lightLED", NOT_FOUND, 1100)},
         [](const World& world, Failures& failures) {
             expect(failures, sim::reportsReceived(world.interfaces[0]).empty(),
                    "a stalled write was taken");
         }});
}

void addUnplugging(std::vector<Scenario>& all) {
    all.push_back(
        {"unplugged after discovery: ten attempts within a second, then found again "
         "on another path",
         attachPlausible(),
         {call("readLuminance", PLAUSIBLE_READING),
          callAfter([](World& w) { sim::unplug(w.interfaces[0]); }, "readLuminance", NOT_FOUND,
                    900),
          // The stale record was given up: this call searches, finds nothing, at once.
          call("lightLED", NOT_FOUND),
          callAfter([](World& w) { sim::plugBack(w.interfaces[0], sim::devicePathFor(9)); },
                    "readLuminance", PLAUSIBLE_READING),
          call("lightLED", LED_SUCCESS, PULSE)},
         [](const World&, Failures& failures) {
             // Searches: the first reading, the call after the not-found reply, and
             // the one that finds the instrument again; none while a record is held.
             expect(failures, sim::countOf(sim::Service::SetupDiGetClassDevsW) == 3,
                    "expected three searches");
         }});

    all.push_back(
        {"LED: the instrument disappears between the two writes: not found, found "
         "again when plugged back",
         [](World& world) {
             InterfaceId id = sim::attachInstrument();
             sim::unplugAfterReports(id, 1);
             world.interfaces.push_back(id);
         },
         {call("lightLED", NOT_FOUND, PULSE),
          callAfter([](World& w) { sim::plugBack(w.interfaces[0], sim::devicePathFor(5)); },
                    "lightLED", LED_SUCCESS, PULSE)},
         [](const World& world, Failures& failures) {
             expectLedWrites(failures, world.interfaces[0],
                             {{0, 0xD7}, {PULSE, 0xD7}, {2 * PULSE, 0xC7}});
         }});
}

void addLed(std::vector<Scenario>& all) {
    all.push_back({"LED: 0xD7, then 0xC7 100 ms later, and nothing else",
                   attachPlausible(),
                   {call("lightLED", LED_SUCCESS, PULSE)},
                   [](const World& world, Failures& failures) {
                       expectLedWrites(failures, world.interfaces[0], {{0, 0xD7}, {PULSE, 0xC7}});
                       expectRequests(failures, world.interfaces[0], {{0xC1, 0xD7}, {0xC1, 0xC7}});
                       expectCleanRequests(failures, world.interfaces[0]);
                   }});

    all.push_back(
        {"LED: the first write is refused twice: three attempts, 0xC7 100 ms after the "
         "one that went through",
         [](World& world) {
             InterfaceId id = sim::attachInstrument();
             sim::onRequest(id, 1, sim::refuseWrite(REFUSED));
             sim::onRequest(id, 2, sim::refuseWrite(REFUSED));
             world.interfaces.push_back(id);
         },
         {call("lightLED", LED_SUCCESS, 200 + PULSE)},
         [](const World& world, Failures& failures) {
             expectLedWrites(failures, world.interfaces[0], {{200, 0xD7}, {200 + PULSE, 0xC7}});
             expect(failures, sim::requestsSeen(world.interfaces[0]) == 4,
                    "expected three 0xD7 attempts and one 0xC7 write");
         }});

    // The window is spent exactly as the pause after the failed write ends: at 1000 ms no attempt
    // begins. The instrument took the 0xD7, so the LED may have lit: the call still says it was
    // not found.
    all.push_back({"LED: the first write fails 900 ms after it was made: at 1000 ms the window is "
                   "spent, no second 0xD7, no 0xC7, not found",
                   [](World& world) {
                       InterfaceId id = sim::attachInstrument();
                       sim::onRequest(id, 1, sim::failWrite(REFUSED, 900));
                       world.interfaces.push_back(id);
                   },
                   {call("lightLED", NOT_FOUND, 900 + 100), call("lightLED", LED_SUCCESS, PULSE)},
                   [](const World& world, Failures& failures) {
                       expectLedWrites(failures, world.interfaces[0],
                                       {{0, 0xD7}, {1000, 0xD7}, {1000 + PULSE, 0xC7}});
                   }});

    all.push_back({"LED: every write refused: ten attempts, no 0xC7, not found",
                   [](World& world) {
                       InterfaceId id = sim::attachInstrument();
                       sim::setDefaultBehaviour(id, sim::refuseWrite(REFUSED));
                       world.interfaces.push_back(id);
                   },
                   {call("lightLED", NOT_FOUND, 900)},
                   [](const World& world, Failures& failures) {
                       expect(failures, sim::requestsSeen(world.interfaces[0]) == 10,
                              "expected exactly ten attempts, got " +
                                  std::to_string(sim::requestsSeen(world.interfaces[0])));
                       expectLedWrites(failures, world.interfaces[0], {});
                   }});

    all.push_back({"LED: the second write is refused: not found, nothing retried",
                   [](World& world) {
                       InterfaceId id = sim::attachInstrument();
                       sim::onRequest(id, 2, sim::refuseWrite(REFUSED));
                       world.interfaces.push_back(id);
                   },
                   {call("lightLED", NOT_FOUND, PULSE)},
                   [](const World& world, Failures& failures) {
                       expect(failures, sim::requestsSeen(world.interfaces[0]) == 2,
                              "the second write was retried");
                   }});
}

// A call that may wait up to OTHER_PROCESS_WAIT_MS for another process, and takes `ms` in all.
Step callWaiting(std::function<void(World&)> before, const char* function, const char* reply,
                 Millis ms) {
    return Step{std::move(before), function, reply, ms, ms, OTHER_PROCESS_WAIT_MS};
}

// Another process holds the instrument's mutex from now until `forMs` have passed
// and then lets go of it, or ends holding it.
std::function<void(World&)> otherProcessHolds(Millis forMs, bool dies = false) {
    return [forMs, dies](World&) {
        sim::holdMutexElsewhere(sim::widen(INSTRUMENT_MUTEX), sim::now() + forMs, dies);
    };
}

void addTakingTurns(std::vector<Scenario>& all) {
    all.push_back(
        {"another process keeps the instrument: each call gives up after 10 s, sends nothing, "
         "and the instrument is searched for afresh once it is free",
         attachPlausible(),
         {call("readLuminance", PLAUSIBLE_READING),
          callWaiting(otherProcessHolds(25000), "readLuminance", NOT_FOUND, 10000),
          callWaiting(nullptr, "lightLED", NOT_FOUND, 10000),
          callWaiting(nullptr, "readLuminance", PLAUSIBLE_READING, 5000)},
         [](const World& world, Failures& failures) {
             Requests two = ONE_READING;
             two.insert(two.end(), ONE_READING.begin(), ONE_READING.end());
             expectRequests(failures, world.interfaces[0], two);
             for (const sim::ReceivedReport& report : sim::reportsReceived(world.interfaces[0])) {
                 expect(failures, report.at == 0 || report.at == 25000,
                        "a request was taken at " + std::to_string(report.at) + " ms");
             }
             // The two calls that gave up touched no device; the one after searched again.
             expect(failures, sim::countOf(sim::Service::SetupDiGetClassDevsW) == 2,
                    "expected a search on the first call and on the one after the wait");
         }});

    all.push_back(
        {"another process lets go of the instrument after 9.9 s: the call waits for it, "
         "then reads as usual",
         [](World& world) {
             world.interfaces.push_back(sim::attachInstrument());
             otherProcessHolds(9900)(world);
         },
         {callWaiting(nullptr, "readLuminance", PLAUSIBLE_READING, 9900),
          callWaiting(nullptr, "lightLED", LED_SUCCESS, PULSE)},
         [](const World& world, Failures& failures) {
             expectLedWrites(failures, world.interfaces[0], {{9900, 0xD7}, {9900 + PULSE, 0xC7}});
         }});

    // A process keeps its handle on the mutex from its first call, so a holder that ends in its
    // turn leaves it abandoned: a call that was waiting as it ended, and the next call after an
    // end, let the ended host's last reply pass for 2000 ms with no handle open, then converse.
    // Before this process's first call nothing keeps the mutex: it goes with the ended holder,
    // and that call sees no end (the one case the turn cannot see).
    all.push_back(
        {"a host that ended in mid-call left the instrument's mutex abandoned: a call that waits "
         "as it ends, and the next call after an end, count it as theirs after 2000 ms",
         [](World& world) {
             world.interfaces.push_back(sim::attachInstrument());
             otherProcessHolds(0, true)(world);
         },
         {call("readLuminance", PLAUSIBLE_READING),
          callWaiting(otherProcessHolds(500, true), "lightLED", LED_SUCCESS,
                      500 + ABANDONED_TURN_WAIT_MS + PULSE),
          callWaiting(otherProcessHolds(0, true), "readLuminance", PLAUSIBLE_READING,
                      ABANDONED_TURN_WAIT_MS),
          call("readLuminance", PLAUSIBLE_READING)},
         [](const World& world, Failures& failures) {
             expectLedWrites(failures, world.interfaces[0],
                             {{500 + ABANDONED_TURN_WAIT_MS, 0xD7},
                              {500 + ABANDONED_TURN_WAIT_MS + PULSE, 0xC7}});
         }});

    // The turn cannot be had: each call replies not-found at once and sends nothing; once the
    // cause is gone, the next call reads (and only its requests reach the instrument).
    struct Refusal {
        const char* what;
        std::function<void()> cause;
    };
    const Refusal refusals[] = {
        {"its security shuts this process out (access denied)",
         [] { sim::takeMutexNameElsewhere(sim::widen(INSTRUMENT_MUTEX), ERROR_ACCESS_DENIED); }},
        {"its name is another kind of object's, an event's",
         [] { sim::takeMutexNameElsewhere(sim::widen(INSTRUMENT_MUTEX), ERROR_INVALID_HANDLE); }},
        {"it cannot be made (the system is out of resources)",
         [] { sim::failCall(sim::Service::CreateMutexExW, 1, ERROR_NOT_ENOUGH_MEMORY); }},
        {"the wait for it fails",
         [] { sim::failCall(sim::Service::WaitForSingleObject, 1, ERROR_INVALID_HANDLE); }},
    };
    for (const Refusal& refusal : refusals) {
        auto cause = refusal.cause;
        all.push_back(
            {std::string("the instrument's mutex: ") + refusal.what +
                 ": not found, nothing sent, and the next call reads once the cause is gone",
             [cause](World& world) {
                 world.interfaces.push_back(sim::attachInstrument());
                 cause();
             },
             {call("readLuminance", NOT_FOUND),
              callAfter([](World&) { sim::giveBackMutexName(sim::widen(INSTRUMENT_MUTEX)); },
                        "readLuminance", PLAUSIBLE_READING),
              call("lightLED", LED_SUCCESS, PULSE)},
             [](const World& world, Failures& failures) {
                 Requests requests = ONE_READING;
                 requests.insert(requests.end(), {{0xC1, 0xD7}, {0xC1, 0xC7}});
                 expectRequests(failures, world.interfaces[0], requests);
                 expect(failures, sim::countOf(sim::Service::ReleaseMutex) == 2,
                        "expected the mutex released by the two calls that had their turn only");
             }});
    }

    // An elevated host made the mutex with the DLL's security: this process, not an
    // administrator, may only wait for it and release it.
    all.push_back({"a mutex another host made grants this process only a turn's rights: the "
                   "calls take their turns as usual",
                   [](World& world) {
                       world.interfaces.push_back(sim::attachInstrument());
                       sim::limitMutexAccessElsewhere(sim::widen(INSTRUMENT_MUTEX),
                                                      SYNCHRONIZE | MUTEX_MODIFY_STATE);
                   },
                   {call("readLuminance", PLAUSIBLE_READING), call("lightLED", LED_SUCCESS, PULSE)},
                   [](const World& world, Failures& failures) {
                       Requests requests = ONE_READING;
                       requests.insert(requests.end(), {{0xC1, 0xD7}, {0xC1, 0xC7}});
                       expectRequests(failures, world.interfaces[0], requests);
                   }});
}

// Late replies. The instrument answers every request in 20 ms, but one reply comes after the
// read that waited for it gave up (1000 ms). The system hands an arriving report to every read
// handle open at that moment, and replies carry nothing the library compares with its request,
// so a late reply that is not waited out becomes the next request's reply, and each later read
// takes the reply to the request before it: a serial number read as samples, a name's ASCII as
// slope and offset. The call that met the late reply gives up; the calls made back to back after
// it, well past the late reply's arrival, must each read the instrument's own value.
constexpr Millis PROMPT_MS = 20;
// The read's wait for its reply, and the delay before a retry.
constexpr Millis READ_BOUND_MS = 1000;
constexpr Millis RETRY_MS = 100;
// A reading of an instrument that answers in PROMPT_MS: the search takes no time, then four
// exchanges.
constexpr Millis READING_MS = 4 * PROMPT_MS;
constexpr int CALLS_AFTER_LATE_REPLY = 6; // at the least

struct LateReply {
    const char* what;
    int request;   // which request of the first call is answered late (1 to 4)
    Millis lateMs; // how long after its read gave up
    Millis heldMs; // the first call's hold: the exchanges before, then the reply waited out
};

void addLateReplies(std::vector<Scenario>& all) {
    const LateReply cases[] = {
        // The sample read gives up at 1060 ms; the drain takes the reply as it comes.
        {"a sample reply 10 ms", 4, 10, 3 * PROMPT_MS + READ_BOUND_MS + 10},
        {"a sample reply 600 ms", 4, 600, 3 * PROMPT_MS + READ_BOUND_MS + 600},
        // An info-block read that gave up ends the attempts: its drain, then the retry delay
        // after which the window is over.
        {"a serial-block reply 10 ms", 1, 10, READ_BOUND_MS + 10 + RETRY_MS},
        {"a serial-block reply 300 ms", 1, 300, READ_BOUND_MS + 300 + RETRY_MS},
        {"a calibration-block reply 10 ms", 3, 10, 2 * PROMPT_MS + READ_BOUND_MS + 10 + RETRY_MS},
        {"a calibration-block reply 300 ms", 3, 300,
         2 * PROMPT_MS + READ_BOUND_MS + 300 + RETRY_MS},
    };
    for (const LateReply& late : cases) {
        // Enough calls to run past the late reply's arrival had the first call not waited for
        // it, and five more.
        int after = CALLS_AFTER_LATE_REPLY + static_cast<int>(late.lateMs / READING_MS);
        std::vector<Step> steps = {call("readLuminance", NOT_FOUND, late.heldMs)};
        for (int i = 0; i < after; ++i) {
            steps.push_back(call("readLuminance", PLAUSIBLE_READING, READING_MS));
        }
        int request = late.request;
        Millis delay = READ_BOUND_MS + late.lateMs;
        all.push_back({std::string(late.what) +
                           " after its read gave up is never a later request's reply: the "
                           "calls after it read the instrument's own value",
                       [request, delay](World& world) {
                           InterfaceId id = sim::attachInstrument();
                           sim::setDefaultBehaviour(id, sim::answerAfter(PROMPT_MS));
                           sim::onRequest(id, request, sim::answerAfter(delay));
                           world.interfaces.push_back(id);
                       },
                       steps,
                       [request, after](const World& world, Failures& failures) {
                           Requests expected(ONE_READING.begin(), ONE_READING.begin() + request);
                           for (int i = 0; i < after; ++i) {
                               expected.insert(expected.end(), ONE_READING.begin(),
                                               ONE_READING.end());
                           }
                           expectRequests(failures, world.interfaces[0], expected);
                       }});
    }

    // A failure is not matched with its request either. The instrument answers in 20 ms, but
    // fails each LED write's report 50 ms after it: the second LED write's failure reaches the
    // reading made right after it, whose serial-number read fails at 50 ms with its own reply
    // (180 ms) still on its way. That reply is waited out, and the retry at 280 ms reads the
    // instrument's own value; taken by the retry's second read instead, it would shift every
    // later read by one reply.
    all.push_back({"another request's failure ends a read: its own reply, 130 ms later, is waited "
                   "out and never the retry's",
                   [](World& world) {
                       InterfaceId id = sim::attachInstrument();
                       sim::setDefaultBehaviour(id, sim::answerAfter(PROMPT_MS));
                       sim::onCommand(id, sim::COMMAND_LED_WRITE,
                                      sim::failRead(ERROR_GEN_FAILURE, 50));
                       sim::onRequest(id, 3, sim::answerAfter(180));
                       world.interfaces.push_back(id);
                   },
                   {call("lightLED", LED_SUCCESS, 100),
                    call("readLuminance", PLAUSIBLE_READING, 180 + RETRY_MS + READING_MS)},
                   nullptr});

    // Refused writes push the last attempt to 900 ms. Its read still waits its full 1000 ms and
    // its drain 1000 ms more: a late attempt shortens no wait (the bound counts that).
    all.push_back(
        {"nine writes refused, then no answer: the tenth attempt's read waits its 1000 ms and "
         "its reply's 1000 more, given up at 2900 ms",
         [](World& world) {
             InterfaceId id = sim::attachInstrument();
             for (int n = 1; n <= 9; ++n) {
                 sim::onRequest(id, n, sim::refuseWrite(REFUSED));
             }
             sim::onRequest(id, 10, sim::mute());
             world.interfaces.push_back(id);
         },
         {call("readLuminance", NOT_FOUND, 2900), call("readLuminance", PLAUSIBLE_READING)},
         [](const World& world, Failures& failures) {
             std::vector<sim::ReceivedReport> taken = sim::reportsReceived(world.interfaces[0]);
             expect(failures, !taken.empty() && taken[0].at == 900,
                    "the tenth attempt did not begin at 900 ms");
             expectFullReadWaits(failures);
         }});

    // Another process of the session: once the call has returned and let go of its turn, the
    // scenario itself opens the instrument as another process's DLL would (its own handles,
    // synchronous here) and asks for the serial-number block. The first report its read handle
    // receives must be that block, never the sample reply the call before gave up on; and the
    // next call of this process reads as usual.
    auto seen = std::make_shared<std::string>();
    all.push_back(
        {"a sample reply 10 ms after its read gave up is never another process's reply: the "
         "conversation after the call receives its own",
         [seen](World& world) {
             seen->clear();
             InterfaceId id = sim::attachInstrument();
             sim::setDefaultBehaviour(id, sim::answerAfter(PROMPT_MS));
             sim::onRequest(id, 4, sim::answerAfter(READ_BOUND_MS + 10));
             world.interfaces.push_back(id);
         },
         {call("readLuminance", NOT_FOUND, 3 * PROMPT_MS + READ_BOUND_MS + 10),
          callAfter(
              [seen](World& world) {
                  sim::Path path = sim::pathOf(world.interfaces[0]);
                  HANDLE writer = SIM_CALL(CreateFileW)(path.c_str(), GENERIC_WRITE,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                        OPEN_EXISTING, 0, nullptr);
                  HANDLE reader = SIM_CALL(CreateFileW)(path.c_str(), GENERIC_READ,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                        OPEN_EXISTING, 0, nullptr);
                  sim::Report request{};
                  request[1] = sim::COMMAND_INFO_READ;
                  request[2] = 0x20;
                  request[3] = 0x1E;
                  request[4] = sim::BLOCK_SERIAL_NUMBER;
                  sim::Report reply{};
                  DWORD count = 0;
                  if (SIM_CALL(WriteFile)(writer, request.data(), sim::REPORT_SIZE, &count,
                                          nullptr) &&
                      SIM_CALL(ReadFile)(reader, reply.data(), sim::REPORT_SIZE, &count, nullptr)) {
                      sim::InfoBlock serial = sim::plausibleInstrument().serialNumber;
                      *seen = std::memcmp(&reply[5], serial.data(), serial.size()) == 0
                                  ? "its serial number"
                                  : "another reply, bytes 5 to 8: " + hex(reply[5]) + " " +
                                        hex(reply[6]) + " " + hex(reply[7]) + " " + hex(reply[8]);
                  } else {
                      *seen = "no exchange";
                  }
                  SIM_CALL(CloseHandle)(writer);
                  SIM_CALL(CloseHandle)(reader);
              },
              "readLuminance", PLAUSIBLE_READING, READING_MS)},
         [seen](const World&, Failures& failures) {
             expect(failures, *seen == "its serial number",
                    "the other process's serial-number request received " + *seen);
         }});
}

// A holder of the turn that ends in the middle of its conversation (it exited, crashed or was
// ended from Task Manager) has written a request whose reply is still on its way. This process
// has called before, so its handle keeps the mutex and the end shows as an abandoned mutex; its
// call waits 2000 ms with no handle open before it converses, and the ended host's reply goes
// nowhere: the call, and the calls back to back after it, read the instrument's own value.
// Either the call is waiting for the turn as the other host ends, or it calls only afterwards.
struct EndedHolder {
    const char* what;
    std::uint8_t command; // the ended host's last request
    std::uint8_t block;   // its block, for an info-block read
    Millis replyMs;       // how long after that request its reply comes
    bool waiting;         // this process's call waits for the turn as the other host ends
};

void addEndedHolders(std::vector<Scenario>& all) {
    // The other host writes its request 100 ms into its turn and ends 10 ms later.
    constexpr Millis WRITES_AT = 100;
    constexpr Millis ENDS_AT = 110;
    const EndedHolder cases[] = {
        {"a sample reply 50 ms after its request, the call waiting", sim::COMMAND_SAMPLE_READ, 0,
         50, true},
        {"a sample reply 1500 ms after its request, the call waiting", sim::COMMAND_SAMPLE_READ, 0,
         1500, true},
        {"a serial-block reply 50 ms after its request, the call after", sim::COMMAND_INFO_READ,
         sim::BLOCK_SERIAL_NUMBER, 50, false},
        {"a serial-block reply 1500 ms after its request, the call after", sim::COMMAND_INFO_READ,
         sim::BLOCK_SERIAL_NUMBER, 1500, false},
        {"a calibration-block reply 1990 ms after its request, the call waiting",
         sim::COMMAND_INFO_READ, sim::BLOCK_CALIBRATION, 1990, true},
        {"a sample reply 1990 ms after its request, the call after", sim::COMMAND_SAMPLE_READ, 0,
         1990, false},
    };
    for (const EndedHolder& ended : cases) {
        auto endsWithReplyOnItsWay = [ended](World& world) {
            Millis began = sim::now();
            sim::holdMutexElsewhere(sim::widen(INSTRUMENT_MUTEX), began + ENDS_AT, true);
            sim::Report request{};
            request[1] = ended.command;
            if (ended.command == sim::COMMAND_INFO_READ) {
                request[2] = 0x20;
                request[3] = 0x1E;
                request[4] = ended.block;
            }
            sim::requestElsewhere(world.interfaces[0], request, began + WRITES_AT,
                                  sim::answerAfter(ended.replyMs));
            if (!ended.waiting) {
                sim::advance(ENDS_AT); // the call comes just after the end
            }
        };
        Millis held = (ended.waiting ? ENDS_AT : 0) + ABANDONED_TURN_WAIT_MS + READING_MS;
        std::vector<Step> steps = {
            call("readLuminance", PLAUSIBLE_READING, READING_MS),
            callWaiting(endsWithReplyOnItsWay, "readLuminance", PLAUSIBLE_READING, held)};
        steps.back().holderEnds = true;
        for (int i = 0; i < CALLS_AFTER_LATE_REPLY; ++i) {
            steps.push_back(call("readLuminance", PLAUSIBLE_READING, READING_MS));
        }
        all.push_back({std::string("a host that ended holding the turn had ") + ended.what +
                           ": it goes nowhere, and every call reads the instrument's own value",
                       [](World& world) {
                           InterfaceId id = sim::attachInstrument();
                           sim::setDefaultBehaviour(id, sim::answerAfter(PROMPT_MS));
                           world.interfaces.push_back(id);
                       },
                       steps, nullptr});
    }
}

// Refused attempts push the last ones late in the retry window; none of their reads waits less
// for it. Eight attempts refused at once (another program has the instrument open without
// sharing it), then an instrument that answers every request in 300 ms: every reply came well
// within the 1000 ms its read waits, so the reading is served. Or its sample reply comes 1300 ms
// after its request: not found, the reply waited out, and the calls after it read as usual.
void addRefusedThenLate(std::vector<Scenario>& all) {
    constexpr int REFUSED_ATTEMPTS = 8;
    constexpr Millis REFUSALS_MS = REFUSED_ATTEMPTS * RETRY_MS;
    // The first reading's sample request comes after the refused ones and three info blocks.
    constexpr int FIRST_SAMPLE_REQUEST = REFUSED_ATTEMPTS + 4;
    auto refusedThen = [](Behaviour later, Behaviour firstSample) {
        return [later, firstSample](World& world) {
            InterfaceId id = sim::attachInstrument();
            for (int n = 1; n <= REFUSED_ATTEMPTS; ++n) {
                sim::onRequest(id, n, sim::refuseWrite(ERROR_SHARING_VIOLATION));
            }
            sim::setDefaultBehaviour(id, later);
            sim::onRequest(id, FIRST_SAMPLE_REQUEST, firstSample);
            world.interfaces.push_back(id);
        };
    };
    all.push_back({"eight attempts refused at once, then every request answered in 300 ms: the "
                   "reads keep their 1000 ms and the reading is served",
                   refusedThen(sim::answerAfter(300), sim::answerAfter(300)),
                   {call("readLuminance", PLAUSIBLE_READING, REFUSALS_MS + 4 * 300),
                    call("readLuminance", PLAUSIBLE_READING, 4 * 300)},
                   [](const World&, Failures& failures) { expectFullReadWaits(failures); }});
    std::vector<Step> steps = {
        call("readLuminance", NOT_FOUND, REFUSALS_MS + 3 * PROMPT_MS + 1300)};
    for (int i = 0; i < CALLS_AFTER_LATE_REPLY; ++i) {
        steps.push_back(call("readLuminance", PLAUSIBLE_READING, READING_MS));
    }
    all.push_back({"eight attempts refused at once, then the sample reply 1300 ms after its "
                   "request: not found, and every call after it reads the instrument's own value",
                   refusedThen(sim::answerAfter(PROMPT_MS), sim::answerAfter(1300)), steps,
                   [](const World&, Failures& failures) { expectFullReadWaits(failures); }});
}

// A write that the system reports failed, late, though the instrument took its request: its
// reply is on its way all the same, and the read handle drains it from the write's end. Here
// the write's wait runs out at 1000 ms, its cancel comes too late to stop it, and its outcome
// at 1100 ms is a real error; the reply comes at 1310 ms, when the next call (the instrument
// answering in 50 ms) would be reading its calibration block.
// A first call, then `after` readings back to back, each taking `eachMs`.
std::vector<Step> readingsAfter(Step first, int after, Millis eachMs) {
    std::vector<Step> steps = {std::move(first)};
    for (int i = 0; i < after; ++i) {
        steps.push_back(call("readLuminance", PLAUSIBLE_READING, eachMs));
    }
    return steps;
}

// An instrument that answers in `promptMs`, whose first request's write `fails` though taken.
std::function<void(World&)> firstWriteFails(Millis promptMs, Behaviour fails) {
    return [promptMs, fails](World& world) {
        InterfaceId id = sim::attachInstrument();
        sim::setDefaultBehaviour(id, sim::answerAfter(promptMs));
        sim::onRequest(id, 1, fails);
        world.interfaces.push_back(id);
    };
}

void addLateFailingWrite(std::vector<Scenario>& all) {
    constexpr Millis SLOW = 50;
    all.push_back({"a write fails late, after its wait ran out, though its request was taken: "
                   "its reply is drained, and every call after it reads the instrument's own "
                   "value",
                   firstWriteFails(SLOW, sim::failWrite(ERROR_GEN_FAILURE, 1100, 1310)),
                   readingsAfter(call("readLuminance", NOT_FOUND, 1310 + RETRY_MS),
                                 CALLS_AFTER_LATE_REPLY, 4 * SLOW),
                   nullptr});
    // A write failing at once though taken, its reply 300 ms later: the read handle drops the
    // reply as it comes, and the retry, 100 ms later, reads.
    all.push_back({"a write fails at once though its request was taken, its reply 300 ms later: "
                   "dropped as it comes, and the retry reads",
                   firstWriteFails(0, sim::failWrite(ERROR_GEN_FAILURE, 0, 300)),
                   readingsAfter(call("readLuminance", PLAUSIBLE_READING, 300 + RETRY_MS), 1, 0),
                   nullptr});
    // The same write failing at once, its reply 1300 ms later: the drain runs 2000 ms from the
    // write's end, so no later read takes it.
    all.push_back(
        {"a write fails at once though its request was taken, its reply 1300 ms "
         "later: drained, and every call after it reads the instrument's own value",
         firstWriteFails(SLOW, sim::failWrite(ERROR_GEN_FAILURE, 0, 1300)),
         readingsAfter(call("readLuminance", NOT_FOUND, 1300 + RETRY_MS),
                       CALLS_AFTER_LATE_REPLY + static_cast<int>(1300 / (4 * SLOW)), 4 * SLOW),
         nullptr});
}

std::vector<Scenario> buildAll() {
    std::vector<Scenario> all;
    addConversionCases(all);
    addDiscovery(all);
    addReading(all);
    addUnplugging(all);
    addLed(all);
    addTakingTurns(all);
    addLateReplies(all);
    addEndedHolders(all);
    addRefusedThenLate(all);
    addLateFailingWrite(all);
    return all;
}

} // namespace

const std::vector<Scenario>& allScenarios() {
    static const std::vector<Scenario> all = buildAll();
    return all;
}

} // namespace scenarios
