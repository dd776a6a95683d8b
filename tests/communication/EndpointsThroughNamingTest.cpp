// Endpoints over the socket transport that find each other through the naming service itself, on
// the in-process store, as endpoints of one process do.
#include "communication/CommunicationManager.h"
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryStore.h"
#include "discovery/NamingManager.h"
#include "tests/communication/EndpointFixture.h"
#include "tests/support/EventLoopWait.h"

using namespace tavmesh;
using namespace tavmesh::test;
using namespace std::chrono_literals;

TEST(EndpointsThroughNaming, AReceiverIsFoundWhileItRunsAndNotAfterItStops) {
    ASSERT_TRUE(Tavmesh::instance()->startWithLogin(QStringLiteral("u@x.org"), QStringLiteral("pw"),
                                                    QStringLiteral("dev"), kProxy, QStringLiteral("https://r"),
                                                    QString(), 4, 4, mode(1)));
    DiscoveryManager::addStoreWithID(QLatin1String(NamingManager::kNamingStore), 20);
    // Only the in-process store: no local network, no repository.
    const auto naming = NamingManager::create(std::make_shared<DiscoveryManager>(nullptr, nullptr), 4,
                                              NamingManager::Timing{1h, 1h}, [] { return 1.0; });
    NamingInstall install(naming);
    const auto manager = CommunicationManager::instance();
    auto listener = std::make_shared<RecordingReceiverListener>();
    auto options = std::make_shared<CommunicationOptions>();

    const auto receiver = manager->createReceiverWithTAVURL(url(kBob), mode(1), options, listener);
    ASSERT_TRUE(receiver);
    const auto sender = manager->createSenderFrom(url(kAlice), url(kBob), mode(1), options, {});
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->sendData("hello"), 1);
    EXPECT_EQ(sender->sendRequestResponseData("question"), QByteArray("answer"));
    EXPECT_TRUE(waitUntil([&] { return listener->count() == 2; }));
    sender->stopSender();

    EXPECT_EQ(receiver->stopReceiver(), CommStatus::kSuccess);
    EXPECT_EQ(manager->createSenderFrom(url(kAlice), url(kBob), mode(1), options, {}), nullptr);
    DiscoveryStore::terminateInstance();
    Tavmesh::stop();
}
