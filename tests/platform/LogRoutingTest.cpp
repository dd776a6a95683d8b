// Where the platform log sends a line once a program opened it: the terminal, the log file and the
// journal, by the line's level, the configured level and --verbose.
#include "platform/log/JournalSocket.h"
#include "platform/log/LogSink.h"
#include "tests/support/FakeJournal.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <gtest/gtest.h>

using tavmesh::platform::JournalSocket;
using tavmesh::platform::LogCapture;
using tavmesh::platform::LogSink;
using tavmesh::test::FakeJournal;

namespace {

// Short names that keep the route table below readable.
constexpr int kTrace = LogSink::kLevelTrace;
constexpr int kDebug = LogSink::kLevelDebug;
constexpr int kInfo = LogSink::kLevelInfo;
constexpr int kWarn = LogSink::kLevelWarn;
constexpr int kError = LogSink::kLevelError;
constexpr int kFatal = LogSink::kLevelFatal;
constexpr int kOff = LogSink::kLevelOff;
// A free line: its level is read from its prefix.
constexpr int kFromPrefix = -1;

class LogRouting : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so the helpers can rely on a
        // bound journal and a non-null terminal_.
        ASSERT_TRUE(journal_.bound());
        ASSERT_TRUE(terminal_);
    }
    void TearDown() override {
        // Closed before terminal_, because the open log still writes to that stream. The level is
        // reset because it would otherwise carry over into the next test.
        LogSink::closePlatformLog();
        LogSink::setConfiguredLevel(kOff);
        std::fclose(terminal_);
    }
    // A failed ASSERT here ends this helper but not the test that called it. The log is given the
    // current terminal_, so startAgain() has to come before open(), not after.
    void open(bool verbose, const QString& journal) {
        LogSink::Options options;
        options.filePath = filePath();
        options.journalSocket = journal;
        options.identifier = QStringLiteral("sondrel");
        options.verbose = verbose;
        options.terminal = terminal_;
        QString error;
        ASSERT_TRUE(LogSink::openPlatformLog(options, &error)) << error.toStdString();
    }
    // A new terminal, no file, nothing in the journal.
    void startAgain() {
        LogSink::closePlatformLog();
        std::fclose(terminal_);
        terminal_ = std::tmpfile();
        QFile::remove(filePath());
        // Taking the entries removes them, and here they are thrown away.
        journal_.take();
    }
    QString filePath() const { return dir_.filePath("sondrel.log"); }
    QString journalPath() const { return dir_.filePath("journal.socket"); }
    // Returns all that was written since the stream was made, not just what is new. The flush and
    // rewind are needed to go from writing to reading on one stream. Reading runs to the end of
    // the file, where C allows writing again, so later lines are added after the earlier ones.
    QByteArray terminal() {
        std::fflush(terminal_);
        std::rewind(terminal_);
        QByteArray text;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, terminal_)) > 0) {
            text.append(buffer, qsizetype(n));
        }
        return text;
    }
    QByteArray file() const {
        QFile f(filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The order of these members matters: journalPath() needs dir_ when journal_ is built, and the
    // folder is removed after the journal is gone.
    QTemporaryDir dir_;
    FakeJournal journal_{journalPath()};
    std::FILE* terminal_ = std::tmpfile();
};

// One line to write, the settings in force, and whether it should reach each of the three outputs.
struct Route {
    const char* line;
    int level; // kFromPrefix: read from the line
    int configured;
    bool verbose;
    bool terminal;
    bool file;
    bool journal;
};

TEST_F(LogRouting, EachLineGoesWhereItsLevelTheSettingAndVerboseSay) {
    // The file takes the line in every row. The journal takes information and above whatever the
    // configured level, and lower levels when that level lets them through; verbose adds the
    // terminal but not the journal. So a trace line at kWarn with verbose reaches terminal and
    // file, and at kTrace all three. Error lines reach all three even at kOff or kFatal. A space
    // before the prefix does not hide it.
    const Route routes[] = {
        // The streaming upload's line, fifty a second while talking: kept in the file only.
        {"Wrote to network 164", kTrace, kWarn, false, false, true, false},
        {"Wrote to network 164", kTrace, kWarn, true, true, true, false},
        {"Wrote to network 164", kTrace, kTrace, false, true, true, true},
        // The application's free lines, by their prefix, whatever the middleware's loggers do.
        {"[DEBUG] - Init Room Channel...", kFromPrefix, kOff, false, false, true, false},
        {"[DEBUG] - Init Room Channel...", kFromPrefix, kWarn, false, false, true, false},
        {"[DEBUG] - Init Room Channel...", kFromPrefix, kDebug, false, true, true, true},
        {"[DEBUG] - Init Room Channel...", kFromPrefix, kOff, true, true, true, false},
        {" [DEBUG] - GlobalClass userName = anna ", kFromPrefix, kWarn, false, false, true, false},
        {"[ERROR] - Problem with the room registration !", kFromPrefix, kOff, false, true, true, true},
        {"[ERROR] - Problem with the room registration !", kFromPrefix, kFatal, false, true, true, true},
        // A plain line is information: the journal takes it, the terminal only when asked.
        {"Init log for DiscoveryManager to level 6", kFromPrefix, kOff, false, false, true, true},
        {"Init log for DiscoveryManager to level 6", kFromPrefix, kWarn, false, false, true, true},
        {"Init log for DiscoveryManager to level 6", kFromPrefix, kInfo, false, true, true, true},
        // The middleware logger's lines come with their level.
        {"WARN -[NamingManager(private) mappingLoop:] resolver registration loop ended", kWarn, kWarn, false,
         true, true, true},
        {"ERROR -[Tavmesh discoveryManager] Cannot initialize DiscoveryManager", kError, kError, false, true,
         true, true},
        {"DEBUG -[StreamingManager sendRTPData:] sent", kDebug, kDebug, false, true, true, true},
    };
    for (const Route& route : routes) {
        const QString line = QString::fromLatin1(route.line);
        const QString what = QStringLiteral("%1 at %2, configured %3, verbose %4")
                                 .arg(line)
                                 .arg(route.level)
                                 .arg(route.configured)
                                 .arg(route.verbose);
        // Needed for each row: "Wrote to network 164" comes three times running, and text left
        // from the row before would satisfy contains().
        startAgain();
        open(route.verbose, journalPath());
        LogSink::setConfiguredLevel(route.configured);
        // The overload without a level works it out from the text; the other takes the level it is
        // given.
        if (route.level == kFromPrefix) {
            LogSink::write(line);
        } else {
            LogSink::write(route.level, line);
        }
        EXPECT_EQ(terminal().contains(line.toUtf8()), route.terminal) << what.toStdString();
        EXPECT_EQ(file().contains(line.toUtf8()), route.file) << what.toStdString();
        const auto entries = journal_.take();
        // An exact count, so a line sent to the journal twice fails as well.
        EXPECT_EQ(entries.size(), route.journal ? 1u : 0u) << what.toStdString();
        // The check above does not stop the test, so an empty list must not be indexed.
        if (!entries.empty()) {
            EXPECT_EQ(entries[0].message, line.toUtf8()) << what.toStdString();
            EXPECT_EQ(entries[0].identifier, "sondrel");
        }
    }
}

TEST_F(LogRouting, TheFileAndTheTerminalKeepTheLineFormatAndTheJournalItsPriority) {
    open(false, journalPath());
    LogSink::setConfiguredLevel(kWarn);
    LogSink::write(kWarn, QStringLiteral("WARN -[BroadcastReader terminate] gone\nfor good"));
    const QByteArray inFile = file();
    // The line break inside the message has become a space, so one message stays one line. Just
    // the end is compared, since the decoration before it is not fixed.
    EXPECT_TRUE(inFile.endsWith("] WARN -[BroadcastReader terminate] gone for good\n")) << inFile.constData();
    EXPECT_EQ(terminal(), inFile) << "the same decorated line";
    const auto entries = journal_.take();
    // ASSERT, because the next lines index the first entry. Its message comes without the
    // decoration the file has.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, 4);
    EXPECT_EQ(entries[0].message, "WARN -[BroadcastReader terminate] gone for good");
    // Syslog priorities, where a lower number is more severe. Trace and debug share 7, and 5 is
    // not used.
    const std::pair<int, int> priorities[] = {{kTrace, 7}, {kDebug, 7}, {kInfo, 6},
                                              {kWarn, 4},  {kError, 3}, {kFatal, 2}};
    for (const auto& [level, priority] : priorities) {
        EXPECT_EQ(JournalSocket::priorityOf(level), priority) << level;
    }
}

TEST_F(LogRouting, WithoutAJournalTheFileAndTheTerminalStillTakeTheLines) {
    // Nothing listens at this path, yet opening the log must still succeed, as open() itself
    // asserts.
    open(false, dir_.filePath("no-journal-here"));
    LogSink::write(QStringLiteral("[ERROR] - Problem with the room registration !"));
    LogSink::write(kTrace, QStringLiteral("Wrote to network 164"));
    EXPECT_TRUE(terminal().contains("[ERROR] - Problem with the room registration !"));
    EXPECT_FALSE(terminal().contains("Wrote to network"));
    EXPECT_TRUE(file().contains("[ERROR] - Problem with the room registration !"));
    EXPECT_TRUE(file().contains("Wrote to network 164"));
}

TEST_F(LogRouting, ACaptureStillSeesEveryLineAndTheOutputsNone) {
    open(false, journalPath());
    // At this level the file would take both lines below, so finding it empty shows that the
    // capture held them back.
    LogSink::setConfiguredLevel(kWarn);
    {
        LogCapture capture;
        LogSink::write(kTrace, QStringLiteral("Wrote to network 164"));
        LogSink::write(QStringLiteral("[DEBUG] - Init Room Channel..."));
        EXPECT_EQ(capture.lines(), (QStringList{QStringLiteral("Wrote to network 164"),
                                                QStringLiteral("[DEBUG] - Init Room Channel...")}));
    }
    // The capture has ended by now. The lines must not be passed on afterwards either.
    EXPECT_TRUE(terminal().isEmpty());
    EXPECT_TRUE(file().isEmpty());
    EXPECT_TRUE(journal_.take().empty());
}

} // namespace
