// One live program per profile: the program started again on a profile that another one holds is
// told so, signs in nowhere and leaves the first one's room alone; a killed holder leaves nothing
// behind that would keep the next start out.
#include "tests/e2e/RoomEndToEnd.h"

#ifdef SONDREL_PROGRAM

#include "tests/e2e/RoomProgram.h"

#include <gtest/gtest.h>

using namespace tavmesh::test;

namespace {

constexpr int kEndWithin = 30000;

class ProfileInUse : public RoomEndToEnd {
protected:
    std::unique_ptr<RoomProgram> program(const QStringList& arguments) {
        return std::make_unique<RoomProgram>(dir_.filePath("resources"), dir_.filePath("program"),
                                             QStringLiteral("anna"), arguments);
    }
    std::unique_ptr<RoomProgram> selfTest(const QString& spec) {
        return program({QStringLiteral("--self-test"), spec});
    }
};

TEST_F(ProfileInUse, ASecondStartIsToldAndSignsInNowhereAndAKilledHolderLeavesNoLockBehind) {
    const auto first = selfTest("owner:lobby:anna");
    ASSERT_EQ(first->waitFor("self-test: ready"), "self-test: ready in lobby");
    const QString inUse = QStringLiteral("The profile anna is open in another Sondrel window (process %1)")
                              .arg(first->processId());

    const auto second = selfTest("owner:lobby:anna");
    EXPECT_EQ(second->waitFor("self-test: FAILED"), "self-test: FAILED, the profile is in use");
    EXPECT_EQ(second->waitForEnd(kEndWithin), 1);
    EXPECT_TRUE(second->errors().contains(inUse.toUtf8())) << second->errors().right(4000).constData();
    // What may make the profile's key and writes its defaults waits for the window too.
    const auto certificate = program({QStringLiteral("--login-certificate"), QStringLiteral("anna")});
    EXPECT_EQ(certificate->waitForEnd(kEndWithin), 1);
    EXPECT_TRUE(certificate->errors().contains(inUse.toUtf8())) << certificate->errors().right(4000).constData();

    // The first one still keeps its room: a newcomer is admitted by its screen.
    Member& bob = member("bob");
    bob.enter("lobby");
    EXPECT_TRUE(bob.waitForCallback("join"));
    EXPECT_EQ(bob.members().size(), 2);

    ASSERT_TRUE(first->signal(SIGKILL));
    EXPECT_EQ(first->waitForEnd(kEndWithin), -1) << "killed";
    const auto third = selfTest("owner:lobby:anna");
    EXPECT_EQ(third->waitFor("self-test: signed in"), "self-test: signed in as anna")
        << third->errors().right(4000).constData();
}

} // namespace

#endif
