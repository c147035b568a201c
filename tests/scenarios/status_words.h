// A host that passes one address for both status words. Every function stores 0 through word5
// and then 1 through word4, before its work and on every path, so that address holds 1 when the
// call returns; stored the other way round it would hold 0. Separate slots cannot show the order.
#pragma once

#include "scenarios.h"

namespace scenarios {

// Each function, on its success path and on its not-found path (none present; an instrument
// found that then refuses every write), from a library that knows no instrument and from one that
// does: one address passed for word4 and word5 must hold 1 afterwards, the words beside it
// untouched, and the reply must be the path's own. Replies are released with `host.release`.
Failures checkOneAddressForBothWords(const Host& host);

} // namespace scenarios
