// One person signed in from two programs at once, the second with a copy of the first one's
// profile (its key store taken along to sign in as the same login, as to a second machine): the two
// are two members of the owner's room, each asked for, heard and hearing, and either leaving takes
// only itself out.
#include "tests/e2e/VoiceEndToEnd.h"

#include <QDirIterator>
#include <gtest/gtest.h>

using namespace tavmesh::test;

namespace {

constexpr double kFirstTone = 500;
constexpr double kSecondTone = 2000;
constexpr int kToneMs = 1500;

class SamePersonTwice : public VoiceEndToEnd {
protected:
    // Every file of the folder, into a new one.
    bool copyFolder(const QString& from, const QString& to) const {
        QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString target = to + file.mid(from.size());
            if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(file, target)) {
                return false;
            }
        }
        return true;
    }
    // 10 ms windows of the member's recording, from a sample on, that hold the tone.
    int windowsHolding(const QString& folder, qsizetype from, double frequency) const {
        const auto heard = recording(folder);
        int held = 0;
        for (qsizetype p = from; p + 80 <= heard.size(); p += 80) {
            held += amplitudeAt(heard.constData() + p, 80, frequency) > 2000;
        }
        return held;
    }
    // One talks its tone to its end; how many windows of it the other heard.
    int heardOf(Member& talking, Member& listening, const QString& listenerFolder, double frequency) {
        const qsizetype before = recording(listenerFolder).size();
        EXPECT_EQ(talking.ask("talk", "talking"), "talking yes");
        EXPECT_TRUE(listening.waitForCallback("receiving 1 " + talking.address()));
        QThread::msleep(kToneMs + 500);
        EXPECT_EQ(talking.ask("release", "released"), "released");
        EXPECT_TRUE(listening.waitForCallback("receiving 0"));
        QThread::msleep(300);
        return windowsHolding(listenerFolder, before, frequency);
    }
};

TEST_F(SamePersonTwice, ASecondProgramOfTheOwnerIsAMemberOfItsOwnHeardAndHearing) {
    usePersonalLogins();
    {
        // The profile as its person first made it: the key, and the device id the folder keeps.
        Member& made = member("anna");
        ASSERT_EQ(made.waitFor("ready"), "ready");
        made.send("signin anna kept");
        ASSERT_EQ(made.waitFor("signed in"), "signed in anna@rooms.example.org");
        ASSERT_EQ(made.exit(), 0);
    }
    ASSERT_TRUE(copyFolder(dir_.filePath("anna"), dir_.filePath("anna-copy")));

    Member& first = talker("anna", tone(kFirstTone, 60000));
    first.setDevice("kept");
    first.enter("lobby");
    ASSERT_TRUE(first.waitForCallback("join"));
    Member& second = talker("anna", tone(kSecondTone, 60000), "anna-copy");
    second.setDevice("kept");
    second.enter("lobby");
    EXPECT_EQ(second.login(), first.login()) << "one login, signed in twice";
    ASSERT_NE(second.address(), first.address()) << "the copy is a program of its own";
    EXPECT_EQ(second.state(), "state owner=0 authorized=0 private=0 alive=0 torn=0") << "a newcomer, not a second owner";

    // Asked for like anyone not in the private room, then admitted.
    ASSERT_TRUE(first.waitForCallback("ask " + second.address()));
    EXPECT_EQ(first.ask("admit " + second.address(), "admitted"), "admitted");
    ASSERT_TRUE(second.waitForCallback("join"));
    for (Member* m : {&first, &second}) {
        ASSERT_TRUE(m->waitForMembers({first.address(), second.address()}));
    }
    EXPECT_EQ(first.state(), "state owner=1 authorized=1 private=1 alive=1 torn=0");
    EXPECT_EQ(second.state(), "state owner=0 authorized=1 private=0 alive=0 torn=0");

    // Each hears the other, and only once the other talks.
    EXPECT_GT(heardOf(first, second, "anna-copy", kFirstTone), 100) << "the second program hears the first";
    EXPECT_GT(heardOf(second, first, "anna", kSecondTone), 100) << "the first program hears the second";

    // The second leaves: the first keeps its room, itself in it.
    EXPECT_EQ(second.ask("leave", "left"), "left");
    EXPECT_TRUE(first.waitForCallback("left"));
    EXPECT_TRUE(first.waitForMembers({first.address()}));
    EXPECT_EQ(first.state(), "state owner=1 authorized=1 private=1 alive=1 torn=0");
    first.settle(500);
    EXPECT_FALSE(first.callbacks().contains("close"));
}

} // namespace
