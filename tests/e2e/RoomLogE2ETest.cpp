// The program's log between processes: a member that talks keeps its terminal to a handful of lines
// while its log file holds the whole of it.
#include "app/model/ApplicationLog.h"
#include "tests/e2e/RoomEndToEnd.h"
#include "tests/support/FakeJournal.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace tavmesh::test;

namespace {

constexpr int kTalkMilliseconds = 10000;
// The streaming upload writes one line per 20 ms frame; allow for a slow start under the sanitizers.
constexpr int kLeastWrites = kTalkMilliseconds / 20 / 2;
constexpr int kMostTerminalLines = 5;

class RoomLog : public RoomEndToEnd {
protected:
    void SetUp() override {
        RoomEndToEnd::SetUp();
        ASSERT_TRUE(journal_->bound());
    }
    // A member whose stderr is kept, in the room, with the program's log opened in its support
    // folder before it signed in, its journal the test's.
    Member& loggingMember(const QString& name, const QString& how) {
        QProcessEnvironment environment;
        environment.insert(QLatin1String(sondrel::ApplicationLog::kJournalSocketVariable), journalPath());
        members_.push_back(std::make_unique<Member>(name, dir_.filePath("resources"), dir_.filePath(name),
                                                    environment, true));
        Member& m = *members_.back();
        m.enter("lobby", QStringLiteral("log ") + how);
        return m;
    }
    QString journalPath() const { return dir_.filePath("journal.socket"); }
    QByteArray logFile(const QString& name) const {
        QFile f(sondrel::ApplicationLog::filePath(dir_.filePath(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::unique_ptr<FakeJournal> journal_ = std::make_unique<FakeJournal>(journalPath());
};

TEST_F(RoomLog, ATalkKeepsTheTerminalToAHandfulOfLinesAndTheLogFileWhole) {
    Member& anna = loggingMember("anna", "quiet");
    ASSERT_TRUE(anna.waitForCallback("join"));
    EXPECT_EQ(anna.ask("private 0", "private"), "private 0");
    Member& bob = member("bob");
    bob.enter("lobby");
    ASSERT_TRUE(bob.waitForCallback("join"));

    ASSERT_EQ(anna.ask("talk", "talking"), "talking yes");
    anna.settle(kTalkMilliseconds);
    EXPECT_EQ(anna.ask("release", "released"), "released");
    bob.settle(100);
    EXPECT_TRUE(bob.callbacks().contains(QStringLiteral("receiving 1 ") + anna.address()))
        << bob.callbacks().join(QLatin1Char(' ')).toStdString();

    const QByteArray log = logFile("anna");
    EXPECT_GE(log.count("Wrote to network"), kLeastWrites);
    EXPECT_TRUE(log.contains("Init log for StreamingManager"));
    EXPECT_TRUE(log.contains("[DEBUG] - Init Room Channel..."));
    const QByteArray terminal = anna.errors();
    EXPECT_LE(terminal.count('\n'), kMostTerminalLines) << terminal.constData();
    EXPECT_FALSE(terminal.contains("Wrote to network"));

    // The journal takes the information and up, under the program's name.
    const auto entries = journal_->take();
    ASSERT_FALSE(entries.empty());
    bool initLines = false;
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.identifier, sondrel::ApplicationLog::kIdentifier);
        EXPECT_LE(entry.priority, 6) << entry.message.constData();
        initLines = initLines || entry.message.startsWith("Init log for ");
    }
    EXPECT_TRUE(initLines);
}

TEST_F(RoomLog, VerboseBringsTheWholeLogBackToTheTerminal) {
    Member& anna = loggingMember("anna", "verbose");
    ASSERT_TRUE(anna.waitForCallback("join"));
    const QByteArray terminal = anna.errors();
    EXPECT_TRUE(terminal.contains("Init log for StreamingManager")) << terminal.constData();
    EXPECT_TRUE(terminal.contains("[DEBUG] - Init Room Channel..."));
    EXPECT_TRUE(logFile("anna").contains("[DEBUG] - Init Room Channel..."));
}

} // namespace
