// A long outage of tavmesh-server: the members' retries must not have grown so far apart that
// they find the server back only after a press that follows its return.
#include "tests/e2e/PressAfterRestart.h"

#include <gtest/gtest.h>

using namespace tavmesh::test;

namespace {

// Between two retries of waits that double from 0.2 s (at 6.2 s and 11.2 s after the loss), were
// they not held short.
constexpr int kLongDownMs = 8000;

TEST_F(PressAfterRestart, APressTwoSecondsAfterTheReturnFromALongOutageIsHeardFromItsFirstFrame) {
    pressTwoSecondsAfterAnOutageOf(kLongDownMs);
}

} // namespace
