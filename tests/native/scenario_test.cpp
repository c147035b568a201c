// The shared device scenarios, run against the product compiled on the simulated stack.
#include "scenarios.h"

#include "device_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class DeviceScenario : public testing::TestWithParam<std::size_t> {};

TEST_P(DeviceScenario, Runs) {
    const scenarios::Scenario& scenario = scenarios::allScenarios()[GetParam()];
    SCOPED_TRACE(scenario.name);
    startAfresh(); // as a host that has just loaded the library
    scenarios::Failures failures = scenarios::runScenario(scenario, {Xtable, std::free});
    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
}

INSTANTIATE_TEST_SUITE_P(All, DeviceScenario,
                         testing::Range<std::size_t>(0, scenarios::allScenarios().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             std::string name = std::to_string(info.param) + "_";
                             for (char c : scenarios::allScenarios()[info.param].name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name.substr(0, 60);
                         });

} // namespace
