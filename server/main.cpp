/*
 * Runs the server process from its command line until SIGINT or SIGTERM. Help, certificate
 * generation and a bad command line return from the switch with their exit code; serving goes on
 * to create the server, install its services, start it and wait. A failure on the way is printed
 * to stderr and gives exit code 1.
 */
#include "core/TavLogger.h"
#include "platform/log/LogSink.h"
#include "server/login/CertificateGenerator.h"
#include "server/ServerCommandLine.h"
#include "server/ServerServices.h"
#include "server/TavmeshServer.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>

using namespace tavmesh::server;

namespace {

constexpr const char* kFunction = "-[TavmeshServer main]";

// Every connection takes a descriptor: take all the system allows this process.
void raiseOpenFileLimit() {
    rlimit limit{};
    // The soft limit alone is raised, up to the hard one, which needs no privilege. If a call
    // fails, the server runs on with the limit it had.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int fail(const QString& message) {
    std::fprintf(stderr, "tavmesh-server: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by sigwait below, so every thread started from here blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection its client has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    const ServerCommandLine::Result parsed = ServerCommandLine::parse(app.arguments());
    switch (parsed.action) {
    case ServerCommandLine::Action::Fail:
        return fail(parsed.message);
    case ServerCommandLine::Action::ShowHelp:
        std::fputs(qPrintable(parsed.message), stdout);
        return 0;
    case ServerCommandLine::Action::GenerateCertificates: {
        QString error;
        if (!CertificateGenerator::generate(parsed.certificateFolder, &error, parsed.replaceCertificates)) {
            return fail(error);
        }
        std::printf("Certificates written to %s\n", qPrintable(parsed.certificateFolder));
        return 0;
    }
    case ServerCommandLine::Action::Serve:
        break;
    }

    tavmesh::TavLogger::setDefaultLevel(parsed.config.logLevel);
    raiseOpenFileLimit();
    QString error;
    std::unique_ptr<TavmeshServer> server = TavmeshServer::create(parsed.config, &error);
    if (server) {
        // The broker's pushes go to the proxy servlet's queue.
        error = ServerServices::install(*server, parsed.config).error;
        if (!error.isEmpty()) {
            return fail(error);
        }
    }
    // A null server never reaches start(); error then holds what create() left there.
    if (!server || !server->start(&error)) {
        return fail(error);
    }
    int received = 0;
    // The signal arrives here as a return value, not in a handler, so logging and stop() are free
    // of a handler's restrictions.
    sigwait(&stopSignals, &received);
    server->log()->infoMessage(QStringLiteral("Stopping on signal %1").arg(received), kFunction);
    server->stop();
    return 0;
}
