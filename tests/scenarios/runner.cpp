#include "scenarios.h"

#include <cstdio>
#include <cstring>

namespace scenarios {

namespace {

XFunction findFunction(const Host& host, const char* name) {
    for (const XtableRow* row = host.table; row->name[0] != '\0'; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            return row->function;
        }
    }
    return nullptr;
}

std::string quoted(const char* text) {
    return text == nullptr ? std::string("null") : "\"" + std::string(text) + "\"";
}

// The library keeps its record of the instrument between calls, and the shipped DLL's record
// cannot be reached from outside. A call into an empty world makes the library give up on any
// instrument it knew (its path no longer opens), so every scenario starts from the same state.
void forgetAnyInstrument(const Host& host) {
    sim::reset();
    char* reply = nullptr;
    std::int32_t word4 = 0;
    std::int32_t word5 = 0;
    findFunction(host, "readLuminance")(0, 0, &reply, &word4, &word5);
    host.release(reply);
    sim::reset();
}

void runStep(const Step& step, std::size_t index, World& world, const Host& host,
             Failures& failures) {
    std::string where = "step " + std::to_string(index + 1) + " (" + step.function + "): ";
    if (step.before) {
        step.before(world);
    }
    XFunction function = findFunction(host, step.function);
    if (!expect(failures, function != nullptr, where + "not in the function table")) {
        return;
    }
    char junk = '?';
    char* reply = &junk;
    std::int32_t word4 = 0x5A5A5A5A;
    std::int32_t word5 = 0x5A5A5A5A;
    std::size_t problemsBefore = sim::problems().size();
    sim::Millis began = sim::now();
    function(0, 0, &reply, &word4, &word5);
    sim::Millis took = sim::now() - began;

    expect(failures, reply != &junk, where + "reply slot not written");
    if (reply != &junk) {
        bool same = (reply == nullptr || step.reply == nullptr)
                        ? reply == step.reply
                        : std::strcmp(reply, step.reply) == 0;
        expect(failures, same,
               where + "reply " + quoted(reply) + ", expected " + quoted(step.reply));
        host.release(reply);
    }
    expect(failures, word4 == 1 && word5 == 0,
           where + "status words " + std::to_string(word4) + " " + std::to_string(word5) +
               ", expected 1 0");
    expect(failures, took >= step.minMs && took <= step.maxMs,
           where + "held the host " + std::to_string(took) + " ms, expected " +
               std::to_string(step.minMs) + " to " + std::to_string(step.maxMs));
    expect(failures, took <= CALL_BOUND_MS,
           where + "held the host " + std::to_string(took) + " ms, over the bound");
    expect(failures, sim::openHandles() == 0 && sim::pendingTransfers() == 0,
           where + "left open: " + std::to_string(sim::openFiles()) + " device handles, " +
               std::to_string(sim::openEvents()) + " events, " +
               std::to_string(sim::openDeviceSets()) + " device sets, " +
               std::to_string(sim::pendingTransfers()) + " pending transfers");
    // Problems are kept for the whole run; each step reports only those it added.
    expect(failures, sim::problems().size() == problemsBefore,
           where + "the stack recorded: " + sim::problemsText());
}

} // namespace

bool expect(Failures& failures, bool ok, const std::string& what) {
    if (!ok) {
        failures.push_back(what);
    }
    return ok;
}

Failures runScenario(const Scenario& scenario, const Host& host) {
    Failures failures;
    forgetAnyInstrument(host);
    World world;
    if (scenario.arrange) {
        scenario.arrange(world);
    }
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        runStep(scenario.steps[i], i, world, host, failures);
    }
    if (scenario.verify) {
        scenario.verify(world, failures);
    }
    if (!failures.empty()) {
        failures.push_back("call log:\n" + sim::callLogText());
    }
    return failures;
}

} // namespace scenarios
