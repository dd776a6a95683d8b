#pragma once

#include "core/Tavmesh.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace tavmesh::test {

// One line on stdout, whole, whichever thread writes it.
inline void say(const QString& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Runs the application, handing each line read from stdin to command as its words, until the line
// "exit" or the end of stdin, which stop the middleware and end the run; the run's status. Several
// lines written at once are each handled, in order.
inline int runPeerCommands(QCoreApplication& app, const std::function<void(const QStringList& words)>& command) {
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    bool ended = false;
    const auto stop = [&] {
        ended = true;
        input.setEnabled(false);
        Tavmesh::stop();
        app.quit();
    };
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            stop();
            return;
        }
        pending.append(buffer, qsizetype(count));
        qsizetype end;
        while (!ended && (end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            if (line == QLatin1String("exit")) {
                stop();
                return;
            }
            command(line.split(QLatin1Char(' '), Qt::SkipEmptyParts));
        }
    });
    return app.exec();
}

} // namespace tavmesh::test
