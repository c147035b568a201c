// The instrument's received reports taken apart into whole conversations, in order: a reading's
// four requests, or the LED's two writes. Calls take turns, so a conversation that another one
// breaks into shows as a report that neither begins nor continues one.
#pragma once

#include "instrument_log.h"

struct Conversations {
    int readings;
    int leds;
    int cut;      // begun and not ended: a call whose read ran out stops there
    int brokenAt; // the first report that neither begins nor continues one, or -1
};

// The conversations of the log's received reports from the `from`-th (from 0) on.
Conversations conversations(const InstrumentLog& log, int from = 0);

// Which of a reading's requests `r` is, for messages ("info block 0x20", "the sample read").
const char* requestName(const LoggedReport& r);
