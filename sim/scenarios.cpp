// Worlds set up in one line, and the path helpers they use.
#include "world.h"

#include <cstdio>

namespace sim {

using namespace detail;

Path widen(const char* text) {
    Path path;
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        path.push_back(static_cast<WCHAR>(static_cast<unsigned char>(text[i])));
    }
    return path;
}

std::string narrow(const Path& path) {
    std::string text;
    for (WCHAR c : path) {
        text.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
    return text;
}

Path devicePathFor(int n, std::uint16_t vendorId, std::uint16_t productId) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "\\\\?\\hid#vid_%04x&pid_%04x#7&1a2b3c4d&0&%04d#"
                  "{4d1e55b2-f16f-11cf-88cb-001111000030}",
                  vendorId, productId, n);
    return widen(text);
}

namespace {

int nextNumber() {
    return static_cast<int>(world().interfaces.size()) + 1;
}

InterfaceSpec instrumentSpec(const Instrument& instrument) {
    InterfaceSpec spec;
    spec.path = devicePathFor(nextNumber());
    spec.instrument = instrument;
    return spec;
}

} // namespace

InterfaceId attachInstrument() {
    return attachInstrument(plausibleInstrument());
}

InterfaceId attachInstrument(const Instrument& instrument) {
    return addInterface(instrumentSpec(instrument));
}

InterfaceId attachInstrumentAt(const Path& path, const Instrument& instrument) {
    InterfaceSpec spec = instrumentSpec(instrument);
    spec.path = path;
    return addInterface(spec);
}

InterfaceId attachOtherHidDevice(std::uint16_t vendorId, std::uint16_t productId) {
    InterfaceSpec spec;
    spec.path = devicePathFor(nextNumber(), vendorId, productId);
    spec.vendorId = vendorId;
    spec.productId = productId;
    spec.hasInstrument = false;
    return addInterface(spec);
}

InterfaceId attachInstrumentOpeningOnlyForWriting() {
    InterfaceSpec spec = instrumentSpec(plausibleInstrument());
    spec.opensForRead = false;
    return addInterface(spec);
}

InterfaceId attachInstrumentOpeningOnlyForReading() {
    InterfaceSpec spec = instrumentSpec(plausibleInstrument());
    spec.opensForWrite = false;
    return addInterface(spec);
}

InterfaceId attachCollectionWithReports(std::uint16_t inputLength, std::uint16_t outputLength) {
    InterfaceSpec spec = instrumentSpec(plausibleInstrument());
    spec.inputReportLength = inputLength;
    spec.outputReportLength = outputLength;
    return addInterface(spec);
}

InterfaceId attachMuteInstrument() {
    InterfaceId id = attachInstrument();
    setDefaultBehaviour(id, mute());
    return id;
}

InterfaceId attachInstrumentMuteForSamples() {
    InterfaceId id = attachInstrument();
    onCommand(id, COMMAND_SAMPLE_READ, mute());
    return id;
}

InterfaceId attachInstrumentWhoseNthReadTimesOut(int n) {
    InterfaceId id = attachInstrument();
    onRequest(id, n, mute());
    return id;
}

InterfaceId attachStallingInstrument() {
    InterfaceId id = attachInstrument();
    setDefaultBehaviour(id, stallWrite());
    return id;
}

std::array<InterfaceId, 2> attachTwoInstrumentsSecondEnumeratedFirst() {
    Instrument first = plausibleInstrument();
    first.serialNumber = textBlock("SIM0-00000001-000000000000000001");
    Instrument second = plausibleInstrument();
    second.serialNumber = textBlock("SIM0-00000002-000000000000000002");
    InterfaceId attachedFirst = attachInstrument(first);
    InterfaceId attachedSecond = attachInstrument(second);
    enumerateFirst(attachedSecond);
    return {attachedSecond, attachedFirst};
}

} // namespace sim
