// The e2e instrument: a virtual USB HID light-measuring instrument made through the kernel's
// uhid interface. It answers info-block and sample reads from a scenario file, takes LED writes,
// plays the scenario's faults and logs every report it receives.
//
// Usage: e2e-instrument SCENARIO LOG
// Runs until SIGTERM or SIGINT, then removes its device and exits 0. Exits 1 when it cannot
// start (bad scenario, no uhid) and 2 when uhid fails while it runs.
#include "../common/scenario.h"
#include "replies.h"
#include "report_log.h"
#include "uhid_device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
    stopRequested = 1;
}

// A reply waiting for its time (the scenario's slow replies).
struct PendingReply {
    double due;
    uint8_t payload[kPayloadSize];
};

constexpr int kMaxPending = 256;

struct Instrument {
    Scenario scenario;
    int fd;
    bool present;
    int reportsHandled;
    int reading;
    PendingReply pending[kMaxPending];
    int pendingCount;
    int reportsSinceCreate;
    bool unplugDue;  // the unplug waits for the replies still pending
    double unplugAt; // and for its time
    double replugAt; // < 0: no replug scheduled
    char replugUniq[64];
    int generation; // devices created so far
};

bool create(Instrument* in, const char* uniq) {
    if (!createDevice(in->fd, uniq)) {
        return false;
    }
    in->present = true;
    in->reportsSinceCreate = 0;
    ++in->generation;
    char text[96];
    snprintf(text, sizeof text, "create %s", uniq);
    logEvent(text);
    return true;
}

bool destroy(Instrument* in) {
    in->present = false;
    logEvent("destroy");
    return destroyDevice(in->fd);
}

bool sendReply(Instrument* in, const uint8_t* payload) {
    logBytes("in", payload, kPayloadSize);
    return sendInput(in->fd, payload);
}

// Handles one output report: log it, answer it now or later, count it for the unplug.
bool onOutput(Instrument* in, const uint8_t* data, size_t size) {
    logBytes("out", data, size);
    uint8_t payload[kPayloadSize];
    uint8_t reply[kPayloadSize];
    payloadOf(data, size, payload);
    if (replyTo(in->scenario, &in->reading, payload, reply)) {
        if (in->scenario.slowMs == 0) {
            if (!sendReply(in, reply)) {
                return false;
            }
        } else if (in->pendingCount < kMaxPending) {
            PendingReply& p = in->pending[in->pendingCount++];
            p.due = nowMs() + in->scenario.slowMs;
            memcpy(p.payload, reply, kPayloadSize);
        }
    }
    ++in->reportsHandled;
    ++in->reportsSinceCreate;
    const Scenario& s = in->scenario;
    if (s.unplugAfter != 0 && in->reportsHandled == s.unplugAfter) {
        in->unplugDue = true;
        in->unplugAt = nowMs() + s.unplugDelayMs;
    }
    // The cycle's unplug comes wherever the count falls, often in the middle of a call.
    if (s.replugEvery != 0 && in->reportsSinceCreate == s.replugEvery) {
        in->unplugDue = true;
        in->unplugAt = nowMs();
    }
    return true;
}

// Sends the pending replies whose time has come, then plays a due unplug or replug.
bool onTimers(Instrument* in) {
    double now = nowMs();
    int kept = 0;
    for (int i = 0; i < in->pendingCount; ++i) {
        if (in->pending[i].due <= now) {
            if (in->present && !sendReply(in, in->pending[i].payload)) {
                return false;
            }
        } else {
            in->pending[kept++] = in->pending[i];
        }
    }
    in->pendingCount = kept;
    if (in->unplugDue && in->pendingCount == 0 && now >= in->unplugAt && in->present) {
        in->unplugDue = false;
        if (!destroy(in)) {
            return false;
        }
        const Scenario& s = in->scenario;
        if (s.replugAfterMs >= 0) {
            in->replugAt = now + s.replugAfterMs;
            snprintf(in->replugUniq, sizeof in->replugUniq, "%s", s.replugUniq);
        } else if (s.replugEvery != 0) {
            in->replugAt = now + s.replugEveryDownMs;
            snprintf(in->replugUniq, sizeof in->replugUniq, "%.40s-%d", s.uniq, in->generation + 1);
        }
    }
    if (in->replugAt >= 0 && now >= in->replugAt) {
        in->replugAt = -1;
        return create(in, in->replugUniq);
    }
    return true;
}

// Milliseconds until the next timer, or -1 when none is set.
int nextTimeoutMs(const Instrument& in) {
    double next = -1;
    for (int i = 0; i < in.pendingCount; ++i) {
        if (next < 0 || in.pending[i].due < next) {
            next = in.pending[i].due;
        }
    }
    if (in.unplugDue && in.pendingCount == 0 && (next < 0 || in.unplugAt < next)) {
        next = in.unplugAt;
    }
    if (in.replugAt >= 0 && (next < 0 || in.replugAt < next)) {
        next = in.replugAt;
    }
    if (next < 0) {
        return -1;
    }
    double wait = next - nowMs();
    return wait <= 0 ? 0 : int(wait) + 1;
}

bool onEvent(Instrument* in, const uhid_event& ev) {
    switch (ev.type) {
    case UHID_START:
        logEvent("start");
        return true;
    case UHID_STOP:
        logEvent("stop");
        return true;
    case UHID_OPEN:
        logEvent("open");
        return true;
    case UHID_CLOSE:
        logEvent("close");
        return true;
    case UHID_OUTPUT:
        return onOutput(in, ev.u.output.data, ev.u.output.size);
    case UHID_GET_REPORT:
    case UHID_SET_REPORT:
        logEvent(ev.type == UHID_GET_REPORT ? "get-report refused" : "set-report refused");
        return refuseRequest(in->fd, ev);
    default:
        return true;
    }
}

int run(Instrument* in) {
    while (!stopRequested) {
        pollfd p{in->fd, POLLIN, 0};
        int n = poll(&p, 1, nextTimeoutMs(*in));
        if (n < 0 && errno != EINTR) {
            perror("e2e-instrument: poll");
            return 2;
        }
        if (n > 0) {
            uhid_event ev;
            if (!readEvent(in->fd, &ev) || !onEvent(in, ev)) {
                perror("e2e-instrument: uhid");
                return 2;
            }
        }
        if (!onTimers(in)) {
            perror("e2e-instrument: uhid");
            return 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: e2e-instrument SCENARIO LOG\n");
        return 1;
    }
    static Instrument in{};
    char error[256];
    if (!loadScenario(argv[1], &in.scenario, error, sizeof error)) {
        fprintf(stderr, "e2e-instrument: %s\n", error);
        return 1;
    }
    if (!openLog(argv[2])) {
        perror("e2e-instrument: log");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onStopSignal; // no SA_RESTART: the signal must interrupt poll
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    in.fd = openUhid();
    in.replugAt = -1;
    if (in.fd < 0 || !create(&in, in.scenario.uniq)) {
        perror("e2e-instrument: /dev/uhid");
        return 1;
    }
    int rc = run(&in);
    if (in.present) {
        destroy(&in);
    }
    close(in.fd);
    return rc;
}
