#include "replies.h"

#include <cstring>

namespace {

void putLittleEndian32(uint8_t* dst, int32_t value) {
    uint32_t v = uint32_t(value);
    for (int i = 0; i < 4; ++i) {
        dst[i] = uint8_t(v >> (8 * i));
    }
}

// Info block at `address`: 0x00 the serial number, 0x20 the name, 0x40 the calibration of the
// current reading (slope then offset, little-endian); any other address reads as zeros.
void infoBlock(const Scenario& s, int reading, uint8_t address, uint8_t* block) {
    memset(block, 0, kBlockSize);
    if (address == 0x00) {
        memcpy(block, s.serial, kBlockSize);
    } else if (address == 0x20) {
        memcpy(block, s.name, kBlockSize);
    } else if (address == 0x40) {
        putLittleEndian32(block, s.readings[reading].slope);
        putLittleEndian32(block + 4, s.readings[reading].offset);
    }
}

} // namespace

void payloadOf(const uint8_t* data, size_t size, uint8_t* payload) {
    memset(payload, 0, 64);
    if (size == 65) {
        memcpy(payload, data + 1, 64);
    } else {
        memcpy(payload, data, size < 64 ? size : 64);
    }
}

bool replyTo(const Scenario& s, int* reading, const uint8_t* payload, uint8_t* reply) {
    if (s.mute == Mute::all) {
        return false;
    }
    memset(reply, 0, 64);
    switch (payload[0]) {
    case kInfoRead:
        memcpy(reply, payload, 4);
        infoBlock(s, *reading, payload[3], reply + 4);
        return true;
    case kSampleRead: {
        if (s.mute == Mute::sample) {
            return false;
        }
        reply[0] = kSampleRead;
        const Reading& r = s.readings[*reading];
        for (int i = 0; i < 5; ++i) {
            reply[4 + 2 * i] = uint8_t(r.samples[i] >> 8);
            reply[5 + 2 * i] = uint8_t(r.samples[i]);
        }
        if (*reading + 1 < s.readingCount) {
            ++*reading;
        }
        return true;
    }
    default:
        return false; // LED writes and anything unknown get no answer
    }
}
