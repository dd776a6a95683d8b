#include "platform/log/LogSink.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace tavmesh::platform {

namespace {

// Guards the writer and the captured lines; writing a line may happen on any thread.
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

LogSink::Writer& currentWriter() {
    static LogSink::Writer w;
    return w;
}

QStringList& capturedLines() {
    static QStringList l;
    return l;
}

} // namespace

QString LogSink::decorate(const QString& line) {
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty()) {
        name = QStringLiteral("tavmesh");
    }
    return QStringLiteral("%1 %2[%3] %4")
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), name)
        .arg(static_cast<qint64>(::getpid()))
        .arg(line);
}

void LogSink::write(const QString& line) {
    QString oneLine = line;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    std::lock_guard lock(sinkMutex());
    if (currentWriter()) {
        currentWriter()(oneLine);
        return;
    }
    const QByteArray bytes = decorate(oneLine).toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
}

LogSink::Writer LogSink::setWriter(Writer writer) {
    std::lock_guard lock(sinkMutex());
    Writer previous = std::move(currentWriter());
    currentWriter() = std::move(writer);
    return previous;
}

LogCapture::LogCapture() {
    {
        std::lock_guard lock(sinkMutex());
        capturedLines().clear();
    }
    // The writer runs under the sink mutex already.
    previous_ = LogSink::setWriter([](const QString& line) { capturedLines().append(line); });
}

LogCapture::~LogCapture() { LogSink::setWriter(std::move(previous_)); }

QStringList LogCapture::lines() const {
    std::lock_guard lock(sinkMutex());
    return capturedLines();
}

bool LogCapture::contains(const QString& text) const {
    const QStringList all = lines();
    for (const QString& l : all) {
        if (l.contains(text)) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(sinkMutex());
    capturedLines().clear();
}

} // namespace tavmesh::platform
