/*
 * Checks that written log lines reach a LogCapture made before them, one line per message and none
 * lost between threads, and that decorate puts a time stamp and process prefix before the text.
 */
#include "platform/log/LogSink.h"

#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

using tavmesh::platform::LogCapture;
using tavmesh::platform::LogSink;

TEST(LogSink, CaptureKeepsEachMessageOnOneLine) {
    LogCapture capture;
    LogSink::write(QStringLiteral("first\nsecond\rthird"));
    LogSink::write(QStringLiteral("next"));
    ASSERT_EQ(capture.lines().size(), 2);
    EXPECT_EQ(capture.lines().at(0), QStringLiteral("first second third"));
    EXPECT_TRUE(capture.contains(QStringLiteral("next")));
}

TEST(LogSink, DecoratedLineHasTimeStampAndProcessPrefix) {
    const QString line = LogSink::decorate(QStringLiteral("INFO -[A b] hello"));
    const QRegularExpression shape(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[\d+\] INFO -\[A b\] hello$)"));
    EXPECT_TRUE(shape.match(line).hasMatch()) << line.toStdString();
}

TEST(LogSink, LinesFromManyThreadsAllArrive) {
    LogCapture capture;
    QList<QThread*> threads;
    for (int t = 0; t < 4; ++t) {
        threads.append(QThread::create([t] {
            for (int i = 0; i < 100; ++i) {
                LogSink::write(QStringLiteral("t%1 %2").arg(t).arg(i));
            }
        }));
        threads.last()->start();
    }
    // The wait has to come before the delete, since a QThread must not be destroyed while it runs,
    // and before the count below, so that all 4 x 100 writes are done.
    for (QThread* th : threads) {
        th->wait();
        delete th;
    }
    EXPECT_EQ(capture.lines().size(), 400);
}
