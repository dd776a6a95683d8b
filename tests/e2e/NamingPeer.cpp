// One endpoint process for the end-to-end naming test: starts the middleware against a repository,
// registers its own address with renewal, then follows commands read line by line from stdin:
//   resolve <tavurl>          resolves with the cache, prints "resolved <tavurl> <ips> <port> <proxy>" or "resolved none"
//   resolve-nocache <tavurl>  the same without the cache
//   unregister                unregisters its own address, prints "unregistered <0|1>"
//   exit                      stops the middleware and ends
// Usage: tavmesh_naming_peer <repository URL> <login> <password> <own tavurl> <own port> <LAN port>
#include "core/Tavmesh.h"
#include "discovery/BroadcastReader.h"
#include "discovery/NamingManager.h"
#include "platform/log/LogSink.h"
#include "tests/e2e/PeerCommands.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

using namespace tavmesh;
using test::say;

namespace {

constexpr int kResolveTimeout = 10;
// Where the endpoint says it is reached through: a proxy makes the registration reach the repository.
const QString kProxy = QStringLiteral("http://127.0.0.1:1/proxy");

QString printed(const ResolvInfoList& infos) {
    if (infos.isEmpty()) {
        return QStringLiteral("resolved none");
    }
    const auto& info = infos.first();
    return QStringLiteral("resolved %1 %2 %3 %4")
        .arg(info->tavurlStr(), info->ipAdresses().join(QLatin1Char(',')))
        .arg(info->port())
        .arg(info->proxyAddress());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 7) {
        say(QStringLiteral("usage: tavmesh_naming_peer <repository> <login> <password> <tavurl> <port> <LAN port>"));
        return 2;
    }
    // Log lines go to stderr; stdout carries the answers only.
    BroadcastReader::setPort(quint16(args[6].toUInt()));
    const auto own = TAVURL::create(args[4]);
    if (!own || !Tavmesh::instance()->startWithLogin(args[2], args[3], QStringLiteral("device"), kProxy, args[1],
                                                     QString(), Tavmesh::kScopeNetRemote, Tavmesh::kScopeNetRemote,
                                                     nullptr)) {
        say(QStringLiteral("start failed"));
        return 1;
    }
    const auto naming = NamingManager::fromFacade();
    if (!naming || !naming->registerMappingLoopWithTAVURL(own, QStringList{QStringLiteral("127.0.0.1")},
                                                          args[5].toInt(), kProxy)) {
        say(QStringLiteral("register failed"));
        return 1;
    }
    say(QStringLiteral("registered"));

    return test::runPeerCommands(app, [&](const QStringList& words) {
        if (words.value(0) == QLatin1String("unregister")) {
            say(QStringLiteral("unregistered %1").arg(int(naming->unregisterDestination(own))));
        } else if (words.size() == 2 && words[0].startsWith(QLatin1String("resolve"))) {
            const bool useCache = words[0] == QLatin1String("resolve");
            say(printed(naming->solveDestination(TAVURL::create(words[1]), kResolveTimeout, useCache)));
        } else {
            say(QStringLiteral("unknown command"));
        }
    });
}
