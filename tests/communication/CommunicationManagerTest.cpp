// The communication manager: its life with the facade, the registry of receivers, and the makers of
// endpoints it hands out.
#include "communication/TavReceiver.h"
#include "communication/TavSender.h"
#include "communication/TavStSender.h"
#include "tests/communication/EndpointFixture.h"

using namespace tavmesh;
using namespace tavmesh::test;

namespace {

class CommunicationManagerTest : public EndpointTest {};

} // namespace

TEST(CommunicationManagerLife, NothingBeforeTheFacadeStartsAndAFreshManagerAfterTerminate) {
    EXPECT_EQ(CommunicationManager::instance(), nullptr);
    ASSERT_TRUE(Tavmesh::instance()->startWithLogin(QStringLiteral("u@x.org"), QStringLiteral("pw"),
                                                    QStringLiteral("dev"), kProxy, QStringLiteral("https://r"),
                                                    QString(), 2, 2, mode(13)));
    const auto manager = CommunicationManager::instance();
    ASSERT_TRUE(manager);
    EXPECT_EQ(CommunicationManager::instance(), manager);
    EXPECT_EQ(manager->defaultProxyAddress(), kProxy);
    // The facade hands out the same manager through its service slot.
    EXPECT_EQ(CommunicationManager::fromFacade(), manager);

    CommunicationManager::terminateInstance();
    const auto fresh = CommunicationManager::instance();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, manager);

    // While the facade's stop tears the services down, no manager is made anew.
    bool askedDuringStop = false;
    std::shared_ptr<CommunicationManager> duringStop = fresh;
    const auto previous = ServiceRegistry<NamingHooks>::install({{}, [&] {
                                                                     askedDuringStop = true;
                                                                     duringStop = CommunicationManager::instance();
                                                                 }});
    Tavmesh::stop();
    ServiceRegistry<NamingHooks>::install(previous);
    EXPECT_TRUE(askedDuringStop);
    EXPECT_EQ(duringStop, nullptr);
    EXPECT_EQ(CommunicationManager::instance(), nullptr);
}

TEST_F(CommunicationManagerTest, TheRegistryKeepsTheFirstReceiverOfAnAddress) {
    const auto first = receiver(kAlice, 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), first);
    EXPECT_EQ(manager()->addTavReceiver(first), CommStatus::kAlreadyThere);
    EXPECT_EQ(manager()->addTavReceiver(nullptr), CommStatus::kBadArgument);
    EXPECT_EQ(manager()->removeTavReceiver(nullptr), CommStatus::kBadArgument);

    // A second receiver of the address is not made.
    EXPECT_EQ(receiver(kAlice, 3), nullptr);
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), first);

    EXPECT_EQ(first->stopReceiver(), CommStatus::kSuccess);
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), nullptr);
    EXPECT_EQ(manager()->removeTavReceiver(first), CommStatus::kSuccess);
}

TEST_F(CommunicationManagerTest, RemovingTakesOutOnlyThatVeryReceiver) {
    const auto holder = receiver(kAlice, 3);
    ASSERT_TRUE(holder);
    holder->stopReceiver();
    const auto second = receiver(kAlice, 3);
    ASSERT_TRUE(second);
    // The first one's late removal leaves the second registered.
    EXPECT_EQ(manager()->removeTavReceiver(holder), CommStatus::kSuccess);
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), second);
}

TEST_F(CommunicationManagerTest, TerminateEndsTheTransportsAndDropsTheRegistry) {
    ASSERT_TRUE(receiver(kAlice, 3));
    CommunicationManager::terminateInstance();
    EXPECT_GE(transports_.teardowns(), 1);
    EXPECT_EQ(manager()->getTavReceiverFromSourceID(url(kAlice)), nullptr);
}

TEST_F(CommunicationManagerTest, StreamingEndpointsComeFromTheStreamingTransport) {
    // The stream proxy transport's own: a sender opens nothing before its destinations; a receiver
    // whose streaming proxy cannot be had does not start.
    EXPECT_EQ(manager()->createStReceiverWithTAVURL(url(kAlice), mode(3), options_, receiverListener_), nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<TavStSender>(
        manager()->createStSenderFrom(url(kAlice), mode(3), options_, kProxy + QStringLiteral("St"), senderListener_)));

    QStringList proxies;
    CommunicationManager::installStreamingEndpoints(
        {[&](const std::shared_ptr<TAVURL>&, const QString& proxy, const std::shared_ptr<CommunicationMode>&,
             const std::shared_ptr<CommunicationOptions>&, const std::weak_ptr<ReceiverListener>&) {
             proxies.append(proxy);
             return std::shared_ptr<TavReceiver>();
         },
         [&](const std::shared_ptr<TAVURL>&, const std::shared_ptr<CommunicationMode>&,
             const std::shared_ptr<CommunicationOptions>&, const QString& proxy, const std::weak_ptr<SenderListener>&) {
             proxies.append(proxy);
             return std::shared_ptr<TavSender>();
         }});
    manager()->createStReceiverWithTAVURL(url(kAlice), mode(3), options_, receiverListener_);
    manager()->createStReceiverWithTAVURL(url(kAlice), QStringLiteral("https://other/St"), mode(3), options_,
                                          receiverListener_);
    manager()->createStSenderFrom(url(kAlice), mode(3), options_, QStringLiteral("https://s/St"), senderListener_);
    EXPECT_EQ(proxies, (QStringList{kProxy + QStringLiteral("St"), QStringLiteral("https://other/St"),
                                    QStringLiteral("https://s/St")}));
    CommunicationManager::installStreamingEndpoints({});
}

TEST(CommunicationManagerProxy, WithoutADefaultProxyTheDefaultReceiverMakersGiveNothing) {
    auto naming = std::make_shared<FakeNaming>();
    NamingInstall install(naming);
    FakeTransports transports;
    ASSERT_TRUE(Tavmesh::instance()->startWithLogin(QStringLiteral("u@x.org"), QStringLiteral("pw"),
                                                    QStringLiteral("dev"), QStringLiteral(""),
                                                    QStringLiteral("https://r"), QString(), 2, 2, mode(13)));
    const auto manager = CommunicationManager::instance();
    ASSERT_TRUE(manager);
    auto listener = std::make_shared<RecordingReceiverListener>();
    auto options = std::make_shared<CommunicationOptions>();
    EXPECT_EQ(manager->createReceiverWithTAVURL(url(kAlice), mode(3), options, listener), nullptr);
    EXPECT_EQ(manager->createStReceiverWithTAVURL(url(kAlice), mode(3), options, listener), nullptr);
    // The proxy address given is not tested here: the receiver's own start decides.
    const auto made = manager->createReceiverWithTAVURL(url(kAlice), QString(), mode(3), options, listener);
    ASSERT_TRUE(made);
    EXPECT_EQ(naming->registration(kAlice)->proxyAddress(), QStringLiteral(""));
    Tavmesh::stop();
}
