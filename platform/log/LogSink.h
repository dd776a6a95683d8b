#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace tavmesh::platform {

// The platform log: every line the system writes ends up here. By default each line goes to
// stderr with a time stamp and a process prefix; tests install a capture instead.
class LogSink {
public:
    using Writer = std::function<void(const QString& line)>;

    // Writes one line. Embedded line breaks are replaced so that a message stays one line.
    static void write(const QString& line);

    // Replaces the writer; an empty writer restores stderr. Returns the previous one.
    static Writer setWriter(Writer writer);

    // The default line format: "2026-12-19 03:40:22.123 sondrel[4242] <line>".
    static QString decorate(const QString& line);
};

// Collects every line written while it lives; restores the previous writer when destroyed.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& text) const;
    void clear();

private:
    LogSink::Writer previous_;
};

} // namespace tavmesh::platform
