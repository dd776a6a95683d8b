// The longest names the name check lets through, all the way: personal logins and their
// certificates, the room's entry and topic, the member addresses at the streaming proxy.
#include "tests/e2e/VoiceEndToEnd.h"

#include <QThread>
#include <gtest/gtest.h>

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

// As many characters as the name check takes (app/ui/NameCheck.h, which this binary does not link).
constexpr int kLongestName = 64;

QString longName(char fill, char last) {
    return QString(kLongestName - 1, QLatin1Char(fill)) + QLatin1Char(last);
}

TEST_F(VoiceEndToEnd, MembersAndARoomWithTheLongestNamesSignInMeetAndHearEachOther) {
    usePersonalLogins();
    const QString room = longName('r', '9');
    const QVector<std::int16_t> signal = sweep(300, 3000, 1000);
    Member& anna = talker(longName('a', '1'));
    Member& bob = talker(longName('b', '2'), signal);
    anna.enter(room, "answer admit");
    ASSERT_TRUE(anna.waitForCallback("join"));
    EXPECT_EQ(anna.login(), longName('a', '1') + "@" + kMailDomain);
    bob.enter(room);
    ASSERT_TRUE(bob.waitForCallback("join"));
    for (Member* m : {&anna, &bob}) {
        ASSERT_TRUE(m->waitForMembers({anna.address(), bob.address()}));
    }

    EXPECT_EQ(bob.ask("talk", "talking"), "talking yes");
    ASSERT_TRUE(anna.waitForCallback("receiving 1 " + bob.address()));
    QThread::msleep(300 + 1000 + 200);
    EXPECT_EQ(bob.ask("release", "released"), "released");
    ASSERT_TRUE(anna.waitForCallback("receiving 0"));
    const FrameMatch m = matchFrames(alawRoundTrip(signal), recording(longName('a', '1')));
    EXPECT_EQ(m.voicedFrames, 50);
    EXPECT_EQ(m.found, m.voicedFrames);
}

} // namespace
