#include "conversations.h"

#include "expected.h"

namespace {

// How many of the reports from `i` on begin a reading and stop short of its end.
int cutReading(const LoggedReport* r, int i, int count) {
    const uint8_t* steps[] = {kInfoSerial, kInfoName, kInfoCalibration};
    int n = 0;
    while (n < 3 && i + n < count && isRequest(r[i + n], steps[n], 4)) {
        ++n;
    }
    return n;
}

} // namespace

Conversations conversations(const InstrumentLog& log, int from) {
    Conversations c{0, 0, 0, -1};
    const LoggedReport* r = log.reports;
    int count = log.count < kMaxLoggedReports ? log.count : kMaxLoggedReports;
    int i = from;
    while (i < count) {
        if (i + 4 <= count && isRequest(r[i], kInfoSerial, 4) &&
            isRequest(r[i + 1], kInfoName, 4) && isRequest(r[i + 2], kInfoCalibration, 4) &&
            isRequest(r[i + 3], kSampleRead, 1)) {
            ++c.readings;
            i += 4;
        } else if (i + 2 <= count && isRequest(r[i], kLedOn, 2) &&
                   isRequest(r[i + 1], kLedOff, 2)) {
            ++c.leds;
            i += 2;
        } else if (int n = cutReading(r, i, count); n > 0) {
            ++c.cut;
            i += n;
        } else if (isRequest(r[i], kLedOn, 2)) {
            ++c.cut;
            i += 1;
        } else {
            c.brokenAt = i;
            break;
        }
    }
    return c;
}

const char* requestName(const LoggedReport& r) {
    if (isRequest(r, kInfoSerial, 4)) {
        return "info block 0x00";
    }
    if (isRequest(r, kInfoName, 4)) {
        return "info block 0x20";
    }
    if (isRequest(r, kInfoCalibration, 4)) {
        return "info block 0x40";
    }
    return isRequest(r, kSampleRead, 1) ? "the sample read" : "another request";
}
