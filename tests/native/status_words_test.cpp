// The status words through one address, on every function and path of the product compiled on
// the simulated stack (the same checks run on the shipped DLLs under Wine).
#include "status_words.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(StatusWords, OneAddressForBothHoldsOneOnEveryPath) {
    for (const std::string& failure : scenarios::checkOneAddressForBothWords({Xtable, std::free})) {
        ADD_FAILURE() << failure;
    }
}

} // namespace
