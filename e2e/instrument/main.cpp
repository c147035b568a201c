// The e2e instrument: a virtual USB HID light-measuring instrument made through the kernel's
// uhid interface. It answers info-block and sample reads from a scenario file, takes LED writes,
// plays the scenario's faults, makes the scenario's other devices (decoys, a twin) first, acts
// on the test program's requests (unplug, plug) and logs every report it receives and sends.
//
// Usage: e2e-instrument SCENARIO LOG
// Runs until SIGTERM or SIGINT, then removes its devices and exits 0. Exits 1 when it cannot
// start (bad scenario, no uhid, no control folder) and 2 when uhid fails while it runs.
#include "../common/scenario.h"
#include "replies.h"
#include "report_log.h"
#include "uhid_device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
    stopRequested = 1;
}

// A reply waiting for its time (the scenario's slow replies, and the ones held back).
struct PendingReply {
    double due;
    int held; // 0, or which reply held back this is (from 1)
    uint8_t payload[kPayloadSize];
};

constexpr int kMaxPending = 256;

// One hold the test program asked for: every `every`-th reply from then on, counting only the
// replies to `command` where that is not 0, is sent `ms` late, `remaining` more times (-1: until
// hold-off).
struct Hold {
    int every;
    int ms;
    uint8_t command;
    int remaining;
    int counted;
};

constexpr int kMaxHolds = 16;

// A device of the scenario that is not the instrument: it answers nothing, and what reaches it is
// logged apart from the instrument's reports.
struct OtherDevice {
    int fd;
    DeviceShape shape;
    char uniq[64];
};

struct Instrument {
    Scenario scenario;
    int fd;
    int control; // inotify on the control folder
    OtherDevice others[kMaxDecoys + 1];
    int otherCount;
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
    Hold holds[kMaxHolds];
    int holdCount;
    int heldSoFar;
};

bool create(Instrument* in, const char* uniq) {
    if (!createDevice(in->fd, instrumentShape(), "Orvane e2e instrument", uniq)) {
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

bool sendReply(Instrument* in, const uint8_t* payload, int held) {
    char event[32];
    snprintf(event, sizeof event, "in-held %d", held);
    logBytes(held != 0 ? event : "in", payload, kPayloadSize);
    return sendInput(in->fd, payload);
}

// How long the reply to a request of `command` is held back by the holds asked for, or -1 when
// it is not held. Every hold that counts the reply counts it, so two holds asked for together
// fall on replies of their own only when their counts differ.
int holdFor(Instrument* in, uint8_t command) {
    int ms = -1;
    int kept = 0;
    for (int i = 0; i < in->holdCount; ++i) {
        Hold& h = in->holds[i];
        if (h.command == 0 || h.command == command) {
            if (++h.counted == h.every) {
                h.counted = 0;
                ms = ms > h.ms ? ms : h.ms;
                if (h.remaining > 0) {
                    --h.remaining;
                }
            }
        }
        if (h.remaining != 0) {
            in->holds[kept++] = h;
        }
    }
    in->holdCount = kept;
    return ms;
}

// Handles one output report: log it, answer it now or later, count it for the unplug.
bool onOutput(Instrument* in, const uint8_t* data, size_t size) {
    logBytes("out", data, size);
    uint8_t payload[kPayloadSize];
    uint8_t reply[kPayloadSize];
    payloadOf(data, size, payload);
    if (replyTo(in->scenario, &in->reading, payload, reply)) {
        int heldMs = holdFor(in, payload[0]);
        int held = 0;
        if (heldMs >= 0) {
            held = ++in->heldSoFar;
            char text[64];
            snprintf(text, sizeof text, "hold %d %d", held, heldMs);
            logEvent(text);
        }
        if (held == 0 && in->scenario.slowMs == 0) {
            if (!sendReply(in, reply, 0)) {
                return false;
            }
        } else if (in->pendingCount < kMaxPending) {
            PendingReply& p = in->pending[in->pendingCount++];
            p.due = nowMs() + (held != 0 ? heldMs : in->scenario.slowMs);
            p.held = held;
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
            if (in->present && !sendReply(in, in->pending[i].payload, in->pending[i].held)) {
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
        if (s.replugEvery != 0) {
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

// The unique ID of the device made on the test program's request: the scenario's the first time,
// then replug-as, or UNIQ-2, UNIQ-3, ...
void requestedUniq(const Instrument& in, char* out, size_t size) {
    const Scenario& s = in.scenario;
    if (in.generation == 0) {
        snprintf(out, size, "%s", s.uniq);
    } else if (s.replugUniq[0] != '\0') {
        snprintf(out, size, "%s", s.replugUniq);
    } else {
        snprintf(out, size, "%.40s-%d", s.uniq, in.generation + 1);
    }
}

// Takes a hold request, "hold N MS [COMMAND]", "hold-every N MS [COMMAND]" or "hold-from N MS
// [COMMAND]" (COMMAND: info or sample), into the holds; returns false when it is not one.
bool takeHold(Instrument* in, const char* word) {
    char kind[16] = {}, command[16] = {};
    int every = 0, ms = 0;
    int n = sscanf(word, "%15s %d %d %15s", kind, &every, &ms, command);
    bool once = strcmp(kind, kRequestHold) == 0;
    bool from = strcmp(kind, kRequestHoldFrom) == 0;
    if (n < 3 || (!once && !from && strcmp(kind, kRequestHoldEvery) != 0) || every < 1 || ms < 0 ||
        in->holdCount == kMaxHolds) {
        return false;
    }
    uint8_t code = 0;
    if (n == 4 && strcmp(command, "info") == 0) {
        code = kInfoRead;
    } else if (n == 4 && strcmp(command, "sample") == 0) {
        code = kSampleRead;
    } else if (n == 4) {
        return false;
    }
    // From the N-th on: every reply once the count has passed the N - 1 before it.
    in->holds[in->holdCount++] =
        from ? Hold{1, ms, code, -1, 1 - every} : Hold{every, ms, code, once ? 1 : -1, 0};
    return true;
}

// Acts on the requests that have appeared in the control folder, in the order they came.
bool onControl(Instrument* in, const char* folder) {
    alignas(inotify_event) char buffer[4096];
    ssize_t n = read(in->control, buffer, sizeof buffer);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        at += ssize_t(sizeof *ev + ev->len);
        if (ev->len == 0) {
            continue;
        }
        // The word is the name up to its last '-'.
        const char* dash = strrchr(ev->name, '-');
        int length = dash != nullptr ? int(dash - ev->name) : int(strlen(ev->name));
        char word[48];
        snprintf(word, sizeof word, "%.*s", length, ev->name);
        char text[80];
        snprintf(text, sizeof text, "control %s", word);
        logEvent(text);
        if (strcmp(word, kRequestUnplug) == 0) {
            in->unplugDue = in->present;
            in->unplugAt = nowMs();
        } else if (strcmp(word, kRequestUnplugOther) == 0 && in->otherCount > 0) {
            OtherDevice& d = in->others[--in->otherCount];
            char gone[96];
            snprintf(gone, sizeof gone, "other-destroy %s", d.uniq);
            logEvent(gone);
            if (!destroyDevice(d.fd)) {
                return false;
            }
            close(d.fd);
        } else if (strcmp(word, kRequestHello) == 0 && in->present) {
            uint8_t hello[kPayloadSize] = {'E', '2', 'E', ' ', 'H', 'E', 'L', 'L', 'O'};
            logEvent("hello");
            if (!sendInput(in->fd, hello)) {
                return false;
            }
        } else if (strcmp(word, kRequestPlug) == 0 && !in->present) {
            char uniq[64];
            requestedUniq(*in, uniq, sizeof uniq);
            if (!create(in, uniq)) {
                return false;
            }
        } else if (strcmp(word, kRequestHoldOff) == 0) {
            in->holdCount = 0;
        } else if (strncmp(word, kRequestHold, strlen(kRequestHold)) == 0 && !takeHold(in, word)) {
            logEvent("control not understood");
        }
        char path[600];
        snprintf(path, sizeof path, "%s/%s", folder, ev->name);
        unlink(path);
    }
    return true;
}

// Makes the scenario's other devices, before the instrument: a twin, then the decoys.
bool createOthers(Instrument* in) {
    const Scenario& s = in->scenario;
    auto add = [in](const DeviceShape& shape, const char* uniq) {
        OtherDevice& d = in->others[in->otherCount];
        d.fd = openUhid();
        d.shape = shape;
        snprintf(d.uniq, sizeof d.uniq, "%s", uniq);
        if (d.fd < 0 || !createDevice(d.fd, shape, "Orvane e2e other device", uniq)) {
            return false;
        }
        ++in->otherCount;
        char text[160];
        snprintf(text, sizeof text, "other-create %s %04X:%04X %s", shape.kind, shape.vendor,
                 shape.product, uniq);
        logEvent(text);
        return true;
    };
    if (s.twinUniq[0] != '\0' && !add(twinShape(s.twinBytes), s.twinUniq)) {
        return false;
    }
    for (int i = 0; i < s.decoys; ++i) {
        char uniq[64];
        snprintf(uniq, sizeof uniq, "e2e-decoy-%d", i + 1);
        if (!add(decoyShape(i), uniq)) {
            return false;
        }
    }
    return true;
}

// An event of one of the other devices: what reaches it is logged, requests are refused.
bool onOtherEvent(const OtherDevice& d, const uhid_event& ev) {
    char event[96];
    if (ev.type == UHID_OUTPUT) {
        snprintf(event, sizeof event, "other-out %s", d.uniq);
        logBytes(event, ev.u.output.data, ev.u.output.size);
    } else if (ev.type == UHID_GET_REPORT || ev.type == UHID_SET_REPORT) {
        return refuseRequest(d.fd, ev);
    }
    return true;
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

int run(Instrument* in, const char* controlFolder) {
    while (!stopRequested) {
        // The instrument, the control folder, then the other devices.
        pollfd p[2 + kMaxDecoys + 1];
        p[0] = pollfd{in->fd, POLLIN, 0};
        p[1] = pollfd{in->control, POLLIN, 0};
        for (int i = 0; i < in->otherCount; ++i) {
            p[2 + i] = pollfd{in->others[i].fd, POLLIN, 0};
        }
        int n = poll(p, nfds_t(2 + in->otherCount), nextTimeoutMs(*in));
        if (n < 0 && errno != EINTR) {
            perror("e2e-instrument: poll");
            return 2;
        }
        // A request of the test program first: it asked before the call whose reports may have
        // come in since, and a hold must apply to that call's replies.
        if (n > 0 && (p[1].revents & POLLIN) && !onControl(in, controlFolder)) {
            perror("e2e-instrument: control");
            return 2;
        }
        uhid_event ev;
        if (n > 0 && (p[0].revents & POLLIN) && (!readEvent(in->fd, &ev) || !onEvent(in, ev))) {
            perror("e2e-instrument: uhid");
            return 2;
        }
        for (int i = 0; n > 0 && i < in->otherCount; ++i) {
            if ((p[2 + i].revents & POLLIN) &&
                (!readEvent(in->others[i].fd, &ev) || !onOtherEvent(in->others[i], ev))) {
                perror("e2e-instrument: uhid (other device)");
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

    // The control folder exists, and is watched, before any device is made: the test program
    // begins once the devices are listed.
    static char folder[512];
    if (!controlFolderOf(argv[2], folder, sizeof folder) ||
        (mkdir(folder, 0777) != 0 && errno != EEXIST) ||
        (in.control = inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0 ||
        inotify_add_watch(in.control, folder, IN_CREATE | IN_MOVED_TO) < 0) {
        perror("e2e-instrument: control folder");
        return 1;
    }
    if (!createOthers(&in)) {
        perror("e2e-instrument: /dev/uhid (other devices)");
        return 1;
    }
    in.fd = openUhid();
    in.replugAt = -1;
    if (in.fd < 0 || (!in.scenario.unpluggedAtStart && !create(&in, in.scenario.uniq))) {
        perror("e2e-instrument: /dev/uhid");
        return 1;
    }
    int rc = run(&in, folder);
    if (in.present) {
        destroy(&in);
    }
    close(in.fd);
    for (int i = 0; i < in.otherCount; ++i) {
        destroyDevice(in.others[i].fd);
        close(in.others[i].fd);
    }
    close(in.control);
    return rc;
}
