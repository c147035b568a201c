// The e2e stage's judgement (judgement.h) on logs of its own: the stack's faults are excused,
// the DLL's are not, and a witness that fell behind excuses nothing. Each case is an
// instrument's log and what a witness saw, on a wall clock that starts at 1,000,000 ms; the
// expected verdicts are written here, not taken from the code under test.
#include "instrument_log.h"
#include "judgement.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr double kZero = 1000000.0; // the log's time 0 on the wall clock

int failures = 0;

void expect(bool ok, const char* name, const char* what) {
    printf("%s %s: %s\n", ok ? "ok  " : "FAIL", name, what);
    failures += ok ? 0 : 1;
}

// A log under construction: requests the DLL sends, replies the instrument sends.
struct LogText {
    char text[16384];
    int length;
};

void line(LogText* t, const char* format, double ms, const char* rest) {
    t->length +=
        snprintf(t->text + t->length, sizeof t->text - size_t(t->length), format, ms, rest);
}

void begin(LogText* t) {
    t->length = 0;
    t->text[0] = '\0';
    t->length += snprintf(t->text, sizeof t->text, "0.000 clock %.3f\n0.100 create\n", kZero);
}

// A request: info block 0x00 or 0x40, or the sample read, as 65 bytes.
void request(LogText* t, double ms, const char* what) {
    const char* bytes = strcmp(what, "serial") == 0        ? "00c8201e00"
                        : strcmp(what, "calibration") == 0 ? "00c8201e40"
                                                           : "00c2";
    char rest[200];
    snprintf(rest, sizeof rest, "%s%0*d", bytes, int(130 - strlen(bytes)), 0);
    line(t, "%.3f out 65 %s\n", ms, rest);
}

// A reply whose first byte is `tag`, so each has bytes of its own.
void reply(LogText* t, double ms, int tag) {
    char rest[200];
    snprintf(rest, sizeof rest, "%02x%0126d", tag, 0);
    line(t, "%.3f in 64 %s\n", ms, rest);
}

// What the witness saw: the replies of `tags` at these log times.
struct Seen {
    double arrival[64];
    uint32_t digest[64];
    int count;
};

void saw(Seen* s, double ms, int tag) {
    uint8_t payload[64] = {uint8_t(tag)};
    s->arrival[s->count] = kZero + ms;
    s->digest[s->count] = reportDigest(payload);
    ++s->count;
}

// A witness that began at `openedMs` and was stopped at `stoppedMs` (0: still reading).
WitnessView viewOf(const Seen& s, double openedMs, double stoppedMs) {
    return WitnessView{kZero + openedMs,
                       stoppedMs != 0 ? kZero + stoppedMs : 0,
                       0,
                       s.count,
                       s.arrival,
                       s.digest,
                       false};
}

struct Judged {
    InstrumentLog* log;
    double arrival[kMaxLoggedReports];
};

Judged* judged(const LogText& t, const WitnessView& w) {
    static Judged j;
    static InstrumentLog log;
    j.log = &log;
    parseInstrumentLog(t.text, &log);
    matchArrivals(log, w, j.arrival);
    return &j;
}

const char* whyText(NotFoundWhy why) {
    switch (why) {
    case NotFoundWhy::none:
        return "none";
    case NotFoundWhy::unanswered:
        return "unanswered";
    case NotFoundWhy::held:
        return "held";
    case NotFoundWhy::late:
        return "late";
    case NotFoundWhy::never:
        return "never";
    case NotFoundWhy::stranded:
        return "stranded";
    }
    return "?";
}

// Not-found calls: a log, what the witness saw, a call's span, and the verdict it must get.
void notFoundCases() {
    struct Case {
        const char* name;
        void (*make)(LogText*, Seen*);
        double callFrom, callTo;
        NotFoundWhy want;
    };
    const Case cases[] = {
        // The stack's faults: excused.
        {"the call's own reply reached the witness 1300 ms after its request",
         [](LogText* t, Seen* s) {
             request(t, 100, "serial");
             reply(t, 102, 1);
             saw(s, 1400, 1);
         },
         90, 2200, NotFoundWhy::late},
        {"the call's own reply never came, and the witness read the next one",
         [](LogText* t, Seen* s) {
             request(t, 100, "serial");
             reply(t, 102, 1);
             request(t, 2300, "serial");
             reply(t, 2302, 2);
             saw(s, 2303, 2);
         },
         90, 2200, NotFoundWhy::never},
        {"the instrument never answered the call's request",
         [](LogText* t, Seen*) { request(t, 100, "sample"); }, 90, 2200, NotFoundWhy::unanswered},
        {"the reply came in time to the witness and the call waited its read out",
         [](LogText* t, Seen* s) {
             request(t, 100, "sample");
             reply(t, 102, 1);
             saw(s, 103, 1);
         },
         90, 2200, NotFoundWhy::stranded},
        // The DLL's faults: not excused.
        {"no request reached the instrument during the call (a not-found after a replug)",
         [](LogText* t, Seen* s) {
             request(t, 10, "serial");
             reply(t, 12, 1);
             saw(s, 13, 1);
         },
         100, 160, NotFoundWhy::none},
        {"another caller's late reply, and this call's own request answered and waited out",
         [](LogText* t, Seen* s) {
             request(t, 100, "sample"); // the other caller's
             reply(t, 102, 1);
             saw(s, 1300, 1);
             request(t, 1400, "serial"); // this call's own, answered in time
             reply(t, 1402, 2);
             saw(s, 1403, 2);
         },
         50, 2500, NotFoundWhy::stranded},
        {"the reply came in time and the call ended well before a read timeout after it",
         [](LogText* t, Seen* s) {
             request(t, 100, "sample");
             reply(t, 102, 1);
             saw(s, 103, 1);
         },
         90, 400, NotFoundWhy::none},
        {"another caller's late reply during this call's wait for its turn, its own in time",
         [](LogText* t, Seen* s) {
             request(t, 100, "sample"); // the other caller's
             reply(t, 102, 1);
             saw(s, 1300, 1);
             request(t, 1400, "serial"); // this call's own, answered in time
             reply(t, 1402, 2);
             saw(s, 1403, 2);
         },
         50, 2000, NotFoundWhy::none},
        {"a reply the witness never had, with nothing read after it (the witness was dead)",
         [](LogText* t, Seen* s) {
             request(t, 10, "serial");
             reply(t, 12, 1);
             saw(s, 13, 1);
             request(t, 100, "serial");
             reply(t, 102, 2);
         },
         90, 2200, NotFoundWhy::none},
    };
    for (const Case& c : cases) {
        LogText t;
        Seen s{};
        begin(&t);
        c.make(&t, &s);
        WitnessView w = viewOf(s, 1, 0);
        Judged* j = judged(t, w);
        NotFoundJudgement got =
            judgeNotFound(*j->log, w, j->arrival, kZero + c.callFrom, kZero + c.callTo);
        char what[96];
        snprintf(what, sizeof what, "not-found judged %s (wanted %s)", whyText(got.why),
                 whyText(c.want));
        expect(got.why == c.want, c.name, what);
    }
}

// Whether a witness kept up.
void keptUpCases() {
    struct Case {
        const char* name;
        void (*make)(LogText*, Seen*);
        double stoppedMs;
        bool want;
    };
    const Case cases[] = {
        {"it had every reply",
         [](LogText* t, Seen* s) {
             request(t, 10, "serial");
             reply(t, 12, 1);
             saw(s, 13, 1);
             request(t, 20, "sample");
             reply(t, 22, 2);
             saw(s, 23, 2);
         },
         500, true},
        {"it missed one reply and had the next",
         [](LogText* t, Seen* s) {
             request(t, 10, "serial");
             reply(t, 12, 1);
             request(t, 2020, "serial");
             reply(t, 2022, 2);
             saw(s, 2023, 2);
         },
         2500, true},
        {"it missed one of a reading's replies, which repeat every reading",
         [](LogText* t, Seen* s) {
             for (int k = 0; k < 3; ++k) {
                 double at = 10 + 100 * k;
                 request(t, at, "serial");
                 reply(t, at + 2, 1);
                 request(t, at + 10, "sample");
                 reply(t, at + 12, 2);
                 if (k != 1) {
                     saw(s, at + 3, 1);
                 }
                 saw(s, at + 13, 2);
             }
         },
         500, true},
        {"its thread ran late, and had two readings' replies at once",
         [](LogText* t, Seen* s) {
             for (int k = 0; k < 2; ++k) {
                 double at = 10 + 100 * k;
                 request(t, at, "serial");
                 reply(t, at + 2, 1);
                 request(t, at + 10, "sample");
                 reply(t, at + 12, 2);
             }
             for (int k = 0; k < 2; ++k) {
                 saw(s, 300, 1);
                 saw(s, 300, 2);
             }
         },
         500, true},
        {"it had a reply sent just before its handle opened, on its way through the stack",
         [](LogText* t, Seen* s) {
             request(t, -300, "serial");
             reply(t, -298, 1);
             saw(s, 40, 1);
             request(t, 50, "sample");
             reply(t, 52, 2);
             saw(s, 53, 2);
         },
         500, true},
        {"it stopped having replies long before it was stopped",
         [](LogText* t, Seen* s) {
             request(t, 10, "serial");
             reply(t, 12, 1);
             saw(s, 13, 1);
             request(t, 20, "sample");
             reply(t, 22, 2);
             request(t, 30, "serial");
             reply(t, 32, 3);
         },
         5000, false},
        {"it had a report the instrument never sent",
         [](LogText* t, Seen* s) {
             request(t, 10, "serial");
             reply(t, 12, 1);
             saw(s, 13, 1);
             saw(s, 14, 9);
         },
         500, false},
    };
    for (const Case& c : cases) {
        LogText t;
        Seen s{};
        begin(&t);
        c.make(&t, &s);
        WitnessView w = viewOf(s, 1, c.stoppedMs);
        Judged* j = judged(t, w);
        char why[160] = "";
        bool got = witnessKeptUp(*j->log, w, j->arrival, why, sizeof why);
        char what[220];
        snprintf(what, sizeof what, "kept up: %s (wanted %s)%s%s", got ? "yes" : "no",
                 c.want ? "yes" : "no", why[0] != '\0' ? "; " : "", why);
        expect(got == c.want, c.name, what);
    }
    // Room run out: whatever it saw, it did not keep up.
    LogText t;
    Seen s{};
    begin(&t);
    WitnessView w = viewOf(s, 1, 100);
    w.overflowed = true;
    Judged* j = judged(t, w);
    expect(!witnessKeptUp(*j->log, w, j->arrival, nullptr, 0), "a witness out of room",
           "does not keep up");
}

// Wrong readings: the reply a wrong reading was made from, and whose doing it was.
void wrongCases() {
    struct Case {
        const char* name;
        double arrivedMs; // when the earlier call's sample reply reached this process
        bool found, stackLate;
    };
    const Case cases[] = {
        {"an earlier call's reply 2500 ms after its request: the stack's", 2600, true, true},
        {"an earlier call's reply 1500 ms after its request: the DLL's rule broken", 1600, true,
         false},
        {"no earlier reply reached this process during the call", 0, false, false},
    };
    for (const Case& c : cases) {
        LogText t;
        Seen s{};
        begin(&t);
        request(&t, 100, "sample"); // the earlier call's, its reply held up in the stack
        reply(&t, 102, 1);
        request(&t, 1500, "serial"); // this call's own conversation begins
        reply(&t, 1502, 2);
        request(&t, 1510, "sample");
        reply(&t, 1512, 3);
        // One handle has its reports in the order they were sent.
        double first = c.arrivedMs != 0 ? c.arrivedMs : 103;
        saw(&s, first, 1);
        saw(&s, first > 1503 ? first + 1 : 1503, 2);
        saw(&s, first > 1513 ? first + 2 : 1513, 3);
        WitnessView w = viewOf(s, 1, 0);
        Judged* j = judged(t, w);
        WrongJudgement got = judgeWrong(*j->log, w, j->arrival, kZero + 1490, kZero + 3000);
        char what[160];
        snprintf(what, sizeof what, "found %d (wanted %d), the stack's %d (wanted %d)",
                 int(got.found), int(c.found), int(got.stackLate), int(c.stackLate));
        expect(got.found == c.found && got.stackLate == c.stackLate, c.name, what);
    }
}

// The caps: a DLL that loses every 50th reply and waits it out makes a stranded reply every 50
// calls, which no run of more than 50 calls may hide.
void capCases() {
    char why[96] = "";
    expect(excusesWithinCaps(1, 3, why, sizeof why), "one stranded reply and three late ones",
           "within the caps");
    expect(!excusesWithinCaps(3, 0, why, sizeof why),
           "three stranded replies (every 50th of 150 calls lost)", why);
    expect(!excusesWithinCaps(0, 4, why, sizeof why), "four late replies", why);
}

} // namespace

int main() {
    notFoundCases();
    keptUpCases();
    wrongCases();
    capCases();
    printf("%s: %d failed\n", failures == 0 ? "passed" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
