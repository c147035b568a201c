#include "judgement.h"

#include <cstdio>

namespace {

double sentWallOf(const InstrumentLog& log, int reply) {
    return log.wallAtZero + log.replyMs[reply];
}

int replyCount(const InstrumentLog& log) {
    return log.replies < kMaxLoggedReports ? log.replies : kMaxLoggedReports;
}

int reportCount(const InstrumentLog& log) {
    return log.count < kMaxLoggedReports ? log.count : kMaxLoggedReports;
}

void say(char* why, int whySize, const char* text, double a, double b) {
    if (why != nullptr && whySize > 0) {
        snprintf(why, size_t(whySize), text, a, b);
    }
}

} // namespace

uint32_t reportDigest(const uint8_t* payload) {
    uint32_t h = 2166136261u; // FNV-1a
    for (int i = 0; i < kReportSize - 1; ++i) {
        h = (h ^ payload[i]) * 16777619u;
    }
    return h;
}

int matchArrivals(const InstrumentLog& log, const WitnessView& w, double* arrival) {
    int n = replyCount(log);
    for (int i = 0; i < n; ++i) {
        double sent = sentWallOf(log, i);
        bool watched = w.openedWall != 0 && sent >= w.openedWall &&
                       (w.stoppedWall == 0 || sent <= w.stoppedWall) &&
                       (w.goneWall == 0 || sent <= w.goneWall);
        arrival[i] = watched ? 0 : -1;
    }
    // Each report the witness had, in order, is the first reply not yet matched with its bytes
    // that was sent no later than it came; the replies passed over never reached it. (A
    // reading's replies repeat every four: a reply is looked for from the last one matched on,
    // never further back, and a witness whose thread ran late has its reports in order all the
    // same.) Calls take turns, so at most one reply is on its way through the stack at a time:
    // the last one sent before the handle opened (kInFlightMs at most) may reach it first.
    constexpr double kInFlightMs = 2000.0;
    // How much sooner than the log says a reply was sent the witness may note it: the log's time
    // and the stamps of the instrument's lines can each be late by a moment of a loaded machine.
    constexpr double kArrivalSlackMs = 100.0;
    int next = 0, unmatched = 0, inFlight = -1;
    while (next < n && sentWallOf(log, next) < w.openedWall - kClockSlackMs) {
        if (sentWallOf(log, next) >= w.openedWall - kInFlightMs) {
            inFlight = next;
        }
        ++next;
    }
    for (int j = 0; j < w.count; ++j) {
        double came = w.arrivalWall[j];
        int found = -1;
        if (j == 0 && inFlight >= 0 && log.replyDigest[inFlight] == w.digest[0] &&
            sentWallOf(log, inFlight) <= came + kArrivalSlackMs) {
            found = inFlight;
        }
        for (int i = next; found < 0 && i < n && sentWallOf(log, i) <= came + kArrivalSlackMs;
             ++i) {
            if (log.replyDigest[i] == w.digest[j]) {
                found = i;
            }
        }
        if (found < 0) {
            ++unmatched;
            continue;
        }
        arrival[found] = came;
        next = found >= next ? found + 1 : next;
    }
    return unmatched;
}

bool witnessKeptUp(const InstrumentLog& log, const WitnessView& w, const double* arrival, char* why,
                   int whySize) {
    if (w.openedWall == 0) {
        if (why != nullptr && whySize > 0) {
            snprintf(why, size_t(whySize), "it never read");
        }
        return false;
    }
    if (w.overflowed) {
        say(why, whySize, "it ran out of room after %.0f reports (of %.0f replies)", w.count,
            replyCount(log));
        return false;
    }
    int n = replyCount(log);
    double lastArrival = 0;
    for (int i = 0; i < n; ++i) {
        lastArrival = arrival[i] > lastArrival ? arrival[i] : lastArrival;
    }
    int unmatched = 0;
    {
        // matchArrivals' count of reports no reply explains, found again from the arrivals.
        int matched = 0;
        for (int i = 0; i < n; ++i) {
            matched += arrival[i] > 0;
        }
        unmatched = w.count - matched;
    }
    if (unmatched > 0) {
        say(why, whySize, "it had %.0f reports that the instrument never sent (of %.0f)", unmatched,
            w.count);
        return false;
    }
    for (int i = 0; i < n; ++i) {
        if (arrival[i] != 0) {
            continue;
        }
        double sent = sentWallOf(log, i);
        bool readOn = false;
        for (int j = i + 1; j < n && !readOn; ++j) {
            readOn = arrival[j] > sent;
        }
        // The last replies may have been on their way when it stopped or the device went.
        double end = w.stoppedWall != 0 ? w.stoppedWall : 0;
        if (w.goneWall != 0 && (end == 0 || w.goneWall < end)) {
            end = w.goneWall;
        }
        bool tail = end != 0 && sent >= end - kReadTimeoutMs;
        if (!readOn && !tail) {
            say(why, whySize,
                "it had nothing more from the reply sent at %.0f ms on its clock, %.0f replies "
                "before the last",
                sent - w.openedWall, n - 1 - i);
            return false;
        }
    }
    return true;
}

NotFoundJudgement judgeNotFound(const InstrumentLog& log, const WitnessView& w,
                                const double* arrival, double startWall, double endWall) {
    NotFoundJudgement j{NotFoundWhy::none, -1, 0, 0, -1};
    double waited = kReadTimeoutMs - kPostedBeforeAnswerMs;
    for (int i = 0; i < reportCount(log); ++i) {
        const LoggedReport& q = log.reports[i];
        double at = log.wallAtZero + q.ms;
        if (q.wantsReply && at >= startWall && at <= endWall - kPostedBeforeAnswerMs) {
            j.request = i;
            j.askedWall = at;
        }
    }
    if (j.request < 0 || j.askedWall > endWall - waited) {
        return j; // none of its own, or its last read did not run out
    }
    const LoggedReport& q = log.reports[j.request];
    if (!q.answered || q.replyIndex < 0 || q.replyIndex >= replyCount(log)) {
        j.why = q.held ? NotFoundWhy::held : NotFoundWhy::unanswered;
        return j;
    }
    j.sentWall = log.wallAtZero + q.answeredMs;
    j.arrivedWall = arrival[q.replyIndex];
    if (q.held && j.sentWall - j.askedWall >= waited) {
        j.why = NotFoundWhy::held;
    } else if (j.arrivedWall < 0) {
        j.why = NotFoundWhy::none; // no witness watched: nothing excuses it
    } else if (j.arrivedWall == 0) {
        bool readOn = false;
        for (int k = q.replyIndex + 1; k < replyCount(log) && !readOn; ++k) {
            readOn = arrival[k] > 0;
        }
        for (int k = 0; k < w.count && !readOn; ++k) {
            readOn = w.arrivalWall[k] > j.sentWall;
        }
        j.why = readOn ? NotFoundWhy::never : NotFoundWhy::none;
    } else if (j.arrivedWall - j.askedWall >= waited) {
        j.why = NotFoundWhy::late;
    } else if (endWall - j.sentWall >= waited) {
        j.why = NotFoundWhy::stranded;
    }
    return j;
}

WrongJudgement judgeWrong(const InstrumentLog& log, const WitnessView& w, const double* arrival,
                          double startWall, double endWall) {
    (void)w;
    WrongJudgement j{false, -1, 0, 0, 0, false};
    // The call's own conversation begins with its last request for info block 0x00 (a reading's
    // first) during the call.
    double ownFirst = startWall;
    for (int i = 0; i < reportCount(log); ++i) {
        const LoggedReport& q = log.reports[i];
        double at = log.wallAtZero + q.ms;
        if (at >= startWall && at <= endWall && q.wantsReply && q.bytes[1] == 0xC8 &&
            q.bytes[4] == 0x00) {
            ownFirst = at;
        }
    }
    for (int i = 0; i < reportCount(log); ++i) {
        const LoggedReport& q = log.reports[i];
        double at = log.wallAtZero + q.ms;
        if (!q.answered || q.replyIndex < 0 || q.replyIndex >= replyCount(log) || at >= ownFirst) {
            continue;
        }
        double got = arrival[q.replyIndex];
        if (got >= ownFirst && got <= endWall) {
            j.found = true;
            j.request = i;
            j.askedWall = at;
            j.sentWall = log.wallAtZero + q.answeredMs;
            j.arrivedWall = got;
        }
    }
    j.stackLate = j.found && j.arrivedWall - j.askedWall >= kReplyRuleMs - kPostedBeforeAnswerMs;
    return j;
}

bool excusesWithinCaps(int stranded, int late, char* why, int whySize) {
    if (stranded > kMaxStrandedPerRun) {
        say(why, whySize, "%.0f stranded replies, at most %.0f in a run", stranded,
            kMaxStrandedPerRun);
        return false;
    }
    if (late > kMaxLatePerRun) {
        say(why, whySize, "%.0f replies late or never delivered, at most %.0f in a run", late,
            kMaxLatePerRun);
        return false;
    }
    return true;
}
