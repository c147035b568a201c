#include "rebind/simulated_services.h"

#include "sim.h"

std::vector<ImportReplacement> simulatedServices() {
    std::vector<ImportReplacement> replacements;
    for (const sim::ServiceAddress& service : sim::serviceTable()) {
        replacements.push_back({service.name, service.address});
    }
    return replacements;
}
