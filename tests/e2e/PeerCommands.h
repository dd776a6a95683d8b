#pragma once

#include "core/Tavmesh.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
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
// "exit" or the end of stdin, which stop the middleware and end the run; the run's status.
inline int runPeerCommands(QCoreApplication& app, const std::function<void(const QStringList& words)>& command) {
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QTextStream in(stdin);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        const QString line = in.readLine();
        if (line.isNull() || line == QLatin1String("exit")) {
            input.setEnabled(false);
            Tavmesh::stop();
            app.quit();
            return;
        }
        command(line.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    });
    return app.exec();
}

} // namespace tavmesh::test
