// The shipped Orvane.dll in a host whose C run-time locale has a decimal comma, as a host that
// calls msvcrt's setlocale(LC_ALL, "") on a German or French system has: the readings still come
// with a point, and the host's locale is left as it was. Rebound to the simulated stack built for
// Windows. Prints the closing "N passed, N failed" line.
//
//   orvane_locale_test [--dll PATH]
#include "check.h"
#include "rebound_dll.h"
#include "sim.h"

#include <windows.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Locale names msvcrt knows for languages whose decimal separator is a comma.
constexpr const char* COMMA_LOCALES[] = {"German_Germany.1252", "French_France.1252", "de-DE",
                                         "German"};

std::string reading(const ReboundDll& dll, std::int32_t slope, std::int32_t offset) {
    sim::reset();
    sim::attachInstrument(sim::withCalibration(sim::plausibleInstrument(), slope, offset));
    char* reply = nullptr;
    std::int32_t word4 = 0;
    std::int32_t word5 = 0;
    tableFunction(dll, "readLuminance")(0, 0, &reply, &word4, &word5);
    std::string text = reply != nullptr ? reply : "(null)";
    dll.release(reply);
    CHECK(sim::unsettled().empty());
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const char* path = argc == 3 && std::strcmp(argv[1], "--dll") == 0 ? argv[2] : "Orvane.dll";
    ReboundDll dll;
    if (!loadRebound(path, dll)) {
        return finish();
    }
    const char* chosen = nullptr;
    for (const char* name : COMMA_LOCALES) {
        if (std::setlocale(LC_ALL, name) != nullptr && std::localeconv()->decimal_point[0] == ',') {
            chosen = name;
            break;
        }
    }
    if (!CHECK(chosen != nullptr)) {
        std::printf("no locale with a decimal comma could be set\n");
        return finish();
    }
    std::string before = std::setlocale(LC_ALL, nullptr);
    // What the run-time's own formatting now gives, which a reading must not follow.
    char runtimeText[32];
    _snprintf(runtimeText, sizeof(runtimeText), "%f", 3.596);
    std::printf("host locale %s (\"%s\"): the run-time prints %s\n", chosen, before.c_str(),
                runtimeText);
    CHECK(std::strchr(runtimeText, ',') != nullptr);

    std::string positive = reading(dll, 2000, -500);
    std::string negative = reading(dll, -1000, 0);
    std::printf("readLuminance: \"%s\" and \"%s\"\n", positive.c_str(), negative.c_str());
    CHECK_TEXT(positive.c_str(), "3.596000");
    CHECK_TEXT(negative.c_str(), "-2.048000");

    // The host's locale is as it set it.
    CHECK(before == std::setlocale(LC_ALL, nullptr));
    CHECK(std::localeconv()->decimal_point[0] == ',');
    sim::reset();
    CHECK(restoreImports(dll.rebinding));
    return finish();
}
