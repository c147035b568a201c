#include "scenarios.h"

#include "observed_call.h"

#include <cstdio>
#include <cstring>

namespace scenarios {

namespace {

std::string quoted(const char* text) {
    return text == nullptr ? std::string("null") : "\"" + std::string(text) + "\"";
}

void runStep(const Step& step, std::size_t index, World& world, const Host& host,
             Failures& failures) {
    std::string where = "step " + std::to_string(index + 1) + " (" + step.function + "): ";
    if (step.before) {
        step.before(world);
    }
    XFunction function = functionNamed(host.table, step.function);
    if (!expect(failures, function != nullptr, where + "not in the function table")) {
        return;
    }
    ObservedCall call = observeCall(function);
    expect(failures, call.replyWritten, where + "reply slot not written");
    if (call.replyWritten) {
        bool same = (call.reply == nullptr || step.reply == nullptr)
                        ? call.reply == step.reply
                        : std::strcmp(call.reply, step.reply) == 0;
        expect(failures, same,
               where + "reply " + quoted(call.reply) + ", expected " + quoted(step.reply));
        host.release(call.reply);
    }
    expect(failures, call.word4 == 1 && call.word5 == 0,
           where + "status words " + std::to_string(call.word4) + " " + std::to_string(call.word5) +
               ", expected 1 0");
    expect(failures, call.took >= step.minMs && call.took <= step.maxMs,
           where + "held the host " + std::to_string(call.took) + " ms, expected " +
               std::to_string(step.minMs) + " to " + std::to_string(step.maxMs));
    expect(failures, call.took <= CALL_BOUND_MS + step.otherProcessMs,
           where + "held the host " + std::to_string(call.took) + " ms, over the bound");
    // The one handle the library keeps on the turn's mutex from its first call is not counted.
    expect(failures,
           sim::openHandles() == 0 && sim::openPreparsedData() == 0 &&
               sim::pendingTransfers() == 0 && sim::locksHeld() == 0 && sim::mutexesKept() <= 1,
           where + "left open or pending: " + sim::unsettled());
    expect(failures, call.problemsAdded == 0, where + "the stack recorded: " + sim::problemsText());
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
    sim::reset();
    // Every report the scenario's calls send or read must be sent or read in their turn.
    sim::guardTurn(sim::widen(INSTRUMENT_MUTEX));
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
