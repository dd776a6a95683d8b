#include "core/NetworkMessageXml.h"
#include "server/proxy/PollRegistry.h"

#include "tests/support/HeapInUse.h"

#include <gtest/gtest.h>
#include <vector>

namespace tavmesh::test {
namespace {

using server::PollRegistry;

// Messages as the proxy encodes them for a receiver that never polls: what the registry counts
// against its cap is what it holds, for small messages and for large ones, and the cap refuses
// on that count.
TEST(PollRegistryBytesTest, HeldMessagesCountWhatTheyHold) {
    const struct {
        const char* what;
        int payload;
    } cases[] = {{"small", 40}, {"large", 20000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr int kMessages = 2000;
        PollRegistry::Limits limits;
        limits.maxQueuedMessagesPerAddress = kMessages;
        limits.maxQueuedBytesPerAddress = qint64(1) << 40;
        auto registry = std::make_shared<PollRegistry>(limits, nullptr);
        const QString address = QStringLiteral("tavurl://dev:bob@example.org/app/service/path");
        ASSERT_EQ(registry->startReceiver(QStringLiteral("session"), QStringLiteral("bob@example.org"), address, true, false), nullptr);
        NetworkMessageXml message(QStringLiteral("1"), QStringLiteral("SendData"),
                                  QStringLiteral("MsgTypeRequest"),
                                  QStringLiteral("tavurl://dev:alice@example.org/app/service/path"), address);
        message.addPayload(QString(c.payload, 'x'), QStringLiteral("contentMsgStr"));
        const qint64 before = heapInUse();
        for (int i = 0; i < kMessages; ++i) {
            ASSERT_EQ(registry->queue(address, message.encode()), PollRegistry::Queued::Kept);
        }
        const qint64 held = heapInUse() - before;
        EXPECT_GE(registry->queuedBytes(), held);
        EXPECT_LE(registry->queuedBytes(), held + held / 4);

        limits.maxQueuedBytes = registry->queuedBytes() / 2;
        auto capped = std::make_shared<PollRegistry>(limits, nullptr);
        ASSERT_EQ(capped->startReceiver(QStringLiteral("session"), QStringLiteral("bob@example.org"), address, true, false), nullptr);
        int kept = 0;
        while (capped->queue(address, message.encode()) == PollRegistry::Queued::Kept) {
            ++kept;
        }
        EXPECT_EQ(kept, kMessages / 2) << "refused once what it holds reaches the cap";
    }
}

} // namespace
} // namespace tavmesh::test
