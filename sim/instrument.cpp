// The interfaces of the world and the instrument behind each: what it stores, how it answers,
// what it received, and its unplugging.
#include "world.h"

#include <algorithm>
#include <cstring>

namespace sim {

using namespace detail;

namespace {

InterfaceState& state(InterfaceId id) {
    // Ids come from addInterface; an unknown one is a test's mistake, caught at once.
    InterfaceState* device = interfaceOf(id);
    if (device == nullptr) {
        std::abort();
    }
    return *device;
}

void putLittleEndian(InfoBlock& block, std::size_t at, std::int32_t value) {
    auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        block[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

// The reply the instrument makes to a request, if the command has one.
std::optional<Report> replyTo(const Instrument& instrument, const Report& request) {
    Report reply{};
    reply[1] = request[1];
    if (request[1] == COMMAND_SAMPLE_READ) {
        for (std::size_t i = 0; i < SAMPLE_COUNT; ++i) {
            reply[5 + 2 * i] = static_cast<std::uint8_t>(instrument.samples[i] >> 8);
            reply[6 + 2 * i] = static_cast<std::uint8_t>(instrument.samples[i] & 0xFF);
        }
        return reply;
    }
    if (request[1] == COMMAND_INFO_READ) {
        reply[2] = request[2];
        reply[3] = request[3];
        reply[4] = request[4];
        const InfoBlock* block = nullptr;
        switch (request[4]) {
        case BLOCK_SERIAL_NUMBER:
            block = &instrument.serialNumber;
            break;
        case BLOCK_DEVICE_NAME:
            block = &instrument.name;
            break;
        case BLOCK_CALIBRATION:
            block = &instrument.calibration;
            break;
        default:
            break; // an address the instrument does not store reads as zeros
        }
        if (block != nullptr) {
            std::memcpy(&reply[5], block->data(), INFO_BLOCK_SIZE);
        }
        return reply;
    }
    return std::nullopt;
}

std::optional<Report> replyFrom(const Instrument& instrument, const Report& request) {
    std::optional<Report> reply = replyTo(instrument, request);
    if (reply && instrument.garbledReplyHeaders) {
        std::fill(reply->begin(), reply->begin() + 5, std::uint8_t{0xA5});
    }
    return reply;
}

} // namespace

Behaviour answerAtOnce() {
    return Behaviour{Response::Answer, 0, 0};
}
Behaviour answerAfter(Millis delayMs) {
    return Behaviour{Response::Answer, delayMs, 0};
}
Behaviour mute() {
    return Behaviour{Response::Mute, 0, 0};
}
Behaviour refuseWrite(DWORD error) {
    return Behaviour{Response::RefuseWrite, 0, error};
}
Behaviour stallWrite() {
    return Behaviour{Response::StallWrite, 0, 0};
}
Behaviour failRead(DWORD error, Millis delayMs, Millis replyAfterMs) {
    return Behaviour{Response::FailRead, delayMs, error, replyAfterMs};
}
Behaviour failWrite(DWORD error, Millis delayMs, Millis replyAfterMs) {
    return Behaviour{Response::FailWrite, delayMs, error, replyAfterMs};
}

InfoBlock textBlock(const char* text, char pad) {
    InfoBlock block;
    block.fill(static_cast<std::uint8_t>(pad));
    for (std::size_t i = 0; i < INFO_BLOCK_SIZE && text[i] != '\0'; ++i) {
        block[i] = static_cast<std::uint8_t>(text[i]);
    }
    return block;
}

InfoBlock calibrationBlock(std::int32_t slope, std::int32_t offset) {
    InfoBlock block{};
    putLittleEndian(block, 0, slope);
    putLittleEndian(block, 4, offset);
    return block;
}

Instrument withCalibration(Instrument instrument, std::int32_t slope, std::int32_t offset) {
    instrument.calibration = calibrationBlock(slope, offset);
    return instrument;
}

Instrument withSamples(Instrument instrument, std::uint16_t sample) {
    instrument.samples.fill(sample);
    return instrument;
}

Instrument plausibleInstrument() {
    Instrument instrument{};
    instrument.serialNumber = textBlock("SIM0-00000001-000000000000000001");
    instrument.name = textBlock("Orvane simulated instrument");
    instrument.calibration = calibrationBlock(1000, 0);
    instrument.samples.fill(0x0200);
    return instrument;
}

InterfaceId addInterface(const InterfaceSpec& spec) {
    World& w = world();
    InterfaceState device{};
    device.spec = spec;
    w.interfaces.push_back(device);
    auto id = static_cast<InterfaceId>(w.interfaces.size() - 1);
    w.order.push_back(id);
    return id;
}

void enumerateFirst(InterfaceId id) {
    state(id);
    std::vector<InterfaceId>& order = world().order;
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
    order.insert(order.begin(), id);
}

void onRequest(InterfaceId id, int n, Behaviour behaviour) {
    state(id).byRequest[n] = behaviour;
}

void onCommand(InterfaceId id, std::uint8_t command, Behaviour behaviour) {
    state(id).byCommand[command] = behaviour;
}

void setDefaultBehaviour(InterfaceId id, Behaviour behaviour) {
    state(id).fallback = behaviour;
}

void setWriteLatency(InterfaceId id, Millis latencyMs) {
    state(id).writeLatencyMs = latencyMs;
}

void setReadHandOver(InterfaceId id, Millis handOverMs) {
    state(id).readHandOverMs = handOverMs;
}

void setWriteHandOver(InterfaceId id, Millis handOverMs) {
    state(id).writeHandOverMs = handOverMs;
}

void setSamples(InterfaceId id, std::array<std::uint16_t, SAMPLE_COUNT> samples) {
    state(id).spec.instrument.samples = samples;
}

void setCalibration(InterfaceId id, std::int32_t slope, std::int32_t offset) {
    state(id).spec.instrument.calibration = calibrationBlock(slope, offset);
}

void setInfoBlock(InterfaceId id, std::uint8_t address, const InfoBlock& block) {
    Instrument& instrument = state(id).spec.instrument;
    if (address == BLOCK_SERIAL_NUMBER) {
        instrument.serialNumber = block;
    } else if (address == BLOCK_DEVICE_NAME) {
        instrument.name = block;
    } else if (address == BLOCK_CALIBRATION) {
        instrument.calibration = block;
    }
}

void unplug(InterfaceId id) {
    state(id);
    unplugNow(id);
}

void unplugAt(InterfaceId id, Millis at) {
    state(id);
    if (at <= world().now) {
        unplugNow(id);
        return;
    }
    Happening happening{};
    happening.at = at;
    happening.kind = HappeningKind::Unplug;
    happening.device = id;
    schedule(happening);
}

void unplugAfterReports(InterfaceId id, int n) {
    InterfaceState& device = state(id);
    device.unplugAfterReport = device.reportsTaken + n;
}

void plugBack(InterfaceId id) {
    state(id).plugged = true;
}

void plugBack(InterfaceId id, const Path& newPath) {
    InterfaceState& device = state(id);
    device.spec.path = newPath;
    device.plugged = true;
}

bool isPlugged(InterfaceId id) {
    return state(id).plugged;
}

Path pathOf(InterfaceId id) {
    return state(id).spec.path;
}

int interfaceCount() {
    return static_cast<int>(world().interfaces.size());
}

Instrument instrumentOf(InterfaceId id) {
    return state(id).spec.instrument;
}

std::vector<ReceivedReport> reportsReceived(InterfaceId id) {
    return state(id).received;
}

std::vector<ReceivedReport> reportsReceived(InterfaceId id, std::uint8_t command) {
    std::vector<ReceivedReport> found;
    for (const ReceivedReport& report : state(id).received) {
        if (report.bytes[1] == command) {
            found.push_back(report);
        }
    }
    return found;
}

std::vector<LedWrite> ledWrites(InterfaceId id) {
    std::vector<LedWrite> writes;
    for (const ReceivedReport& report : reportsReceived(id, COMMAND_LED_WRITE)) {
        writes.push_back(LedWrite{report.at, report.bytes[2]});
    }
    return writes;
}

int requestsSeen(InterfaceId id) {
    return state(id).requests;
}

void requestElsewhere(InterfaceId id, const Report& request, Millis at, Behaviour behaviour) {
    state(id);
    Happening happening{};
    happening.at = std::max(at, world().now);
    happening.kind = HappeningKind::RequestElsewhere;
    happening.device = id;
    happening.delivery.report = request;
    happening.behaviour = behaviour;
    if (happening.at == world().now) {
        reportTaken(id, request, behaviour);
        return;
    }
    schedule(happening);
}

} // namespace sim

namespace sim::detail {

Behaviour requestArrives(InterfaceId id, const Report& report) {
    InterfaceState& device = *interfaceOf(id);
    int n = ++device.requests;
    if (auto found = device.byRequest.find(n); found != device.byRequest.end()) {
        return found->second;
    }
    if (auto found = device.byCommand.find(report[1]); found != device.byCommand.end()) {
        return found->second;
    }
    return device.fallback;
}

void reportTaken(InterfaceId id, const Report& report, const Behaviour& behaviour) {
    InterfaceState& device = *interfaceOf(id);
    if (!device.plugged) {
        return;
    }
    device.received.push_back(ReceivedReport{world().now, report});
    ++device.reportsTaken;
    if (device.unplugAfterReport != 0 && device.reportsTaken >= device.unplugAfterReport) {
        device.unplugAfterReport = 0;
        unplugNow(id);
        return;
    }
    if (!device.spec.hasInstrument || behaviour.response == Response::Mute) {
        return;
    }
    if (behaviour.response == Response::FailRead) {
        Delivery failure{};
        failure.isError = true;
        // Like a refused write, a failed read always reports an error, whatever was asked.
        failure.error = behaviour.error != 0 ? behaviour.error : ERROR_GEN_FAILURE;
        deliverAfter(id, failure, behaviour.delayMs);
        for (int n = 1; n <= behaviour.failsAgain; ++n) {
            deliverAfter(id, failure,
                         behaviour.delayMs + static_cast<Millis>(n) * behaviour.againEveryMs);
        }
    }
    Millis replyAfter =
        behaviour.response == Response::Answer ? behaviour.delayMs
        : behaviour.response == Response::FailRead || behaviour.response == Response::FailWrite
            ? behaviour.replyAfterMs
            : NEVER;
    if (replyAfter == NEVER) {
        return;
    }
    std::optional<Report> reply = replyFrom(device.spec.instrument, report);
    if (!reply) {
        return;
    }
    Delivery delivery{};
    delivery.report = *reply;
    deliverAfter(id, delivery, replyAfter);
}

void deliverAfter(InterfaceId id, const Delivery& delivery, Millis delayMs) {
    if (delayMs == 0) {
        deliver(id, delivery);
        return;
    }
    Happening happening{};
    happening.at = world().now + delayMs;
    happening.kind = HappeningKind::Deliver;
    happening.device = id;
    happening.delivery = delivery;
    schedule(happening);
}

void deliver(InterfaceId id, const Delivery& delivery) {
    World& w = world();
    InterfaceState& device = *interfaceOf(id);
    if (!device.plugged) {
        return;
    }
    // As Windows HID does: the report goes to every read handle open on the interface now; a
    // handle opened later never sees it.
    for (auto& [value, handle] : w.handles) {
        if (handle.kind != HandleKind::File || handle.file.device != id ||
            handle.file.generation != device.generation || !(handle.file.access & GENERIC_READ)) {
            continue;
        }
        Transfer* waiting = nullptr;
        for (Transfer& transfer : w.transfers) {
            if (!transfer.completed && !transfer.taken && transfer.isRead &&
                reinterpret_cast<std::uintptr_t>(transfer.file) == value) {
                waiting = &transfer;
                break;
            }
        }
        if (waiting != nullptr && device.readHandOverMs != 0) {
            // Taken for this read now, handed over to the caller later.
            if (!delivery.isError && !waiting->released) {
                std::memcpy(waiting->buffer, delivery.report.data(), REPORT_SIZE);
            }
            waiting->taken = true;
            Happening happening{};
            happening.at = w.now + device.readHandOverMs;
            happening.kind = HappeningKind::HandOverRead;
            happening.device = id;
            happening.delivery = delivery;
            happening.transfer = waiting->id;
            schedule(happening);
            continue;
        }
        if (waiting != nullptr) {
            if (delivery.isError) {
                completeTransfer(*waiting, delivery.error, 0);
            } else {
                if (!waiting->released) {
                    std::memcpy(waiting->buffer, delivery.report.data(), REPORT_SIZE);
                }
                completeTransfer(*waiting, 0, REPORT_SIZE);
            }
            continue;
        }
        handle.file.input.push_back(delivery);
        if (handle.file.input.size() > INPUT_QUEUE_LIMIT) {
            handle.file.input.pop_front();
        }
    }
}

void unplugNow(InterfaceId id) {
    World& w = world();
    InterfaceState& device = *interfaceOf(id);
    if (!device.plugged) {
        return;
    }
    device.plugged = false;
    ++device.generation;
    // Replies not yet produced are lost with the device.
    w.happenings.erase(std::remove_if(w.happenings.begin(), w.happenings.end(),
                                      [id](const Happening& happening) {
                                          return happening.device == id &&
                                                 happening.kind == HappeningKind::Deliver;
                                      }),
                       w.happenings.end());
    for (Transfer& transfer : w.transfers) {
        if (!transfer.completed && !transfer.taken && transfer.device == id) {
            completeTransfer(transfer, ERROR_DEVICE_NOT_CONNECTED, 0);
        }
    }
    for (auto& [value, handle] : w.handles) {
        if (handle.kind == HandleKind::File && handle.file.device == id) {
            handle.file.input.clear();
        }
    }
}

} // namespace sim::detail
