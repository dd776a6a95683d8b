// The local-network reassembly path: any sequence of datagrams, from a few sources, must be
// stored within the bounds and never assemble a message that is not whole; every message that
// completes is read as a message, and the reader's one step answers what the three steps do. An input that starts with 0xff is instead cut and put together
// again, in reverse order, and must come back unchanged.
//
// Datagram mode: records of [source: 1 byte][length: 2 bytes, big-endian][datagram]; a last record
// cut short takes what is left.
#include "core/NetworkMessageXMLParser.h"
#include "discovery/FragmentManager.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

using namespace tavmesh;

namespace {

void roundTrip(FragmentManager& manager, const QByteArray& message) {
    if (message.isEmpty()) {
        return;
    }
    QList<QByteArray> datagrams = manager.fragmentData(message, 77);
    if (datagrams.size() > FragmentManager::kMaxFragments) {
        return;
    }
    std::reverse(datagrams.begin(), datagrams.end());
    for (const QByteArray& datagram : datagrams) {
        if (manager.processIncomingFragment(datagram, QStringLiteral("self")) != 77) {
            fuzz::fail("own datagram refused");
        }
    }
    if (manager.getMessage(77, QStringLiteral("self")) != message) {
        fuzz::fail("message did not come back unchanged");
    }
}

void datagrams(FragmentManager& manager, const QByteArray& input) {
    // The reader's one step, on a twin, must answer what the three steps do.
    FragmentManager twin;
    qsizetype at = 0;
    while (at < input.size()) {
        const QString source = QStringLiteral("10.0.0.%1").arg(quint8(input[at]) % 4);
        ++at;
        qsizetype length = input.size() - at;
        if (length >= 2) {
            length = std::min<qsizetype>((quint8(input[at]) << 8) | quint8(input[at + 1]), length - 2);
            at += 2;
        }
        const QByteArray datagram = input.mid(at, length);
        at += length;
        const auto id = manager.processIncomingFragment(datagram, source);
        const FragmentManager::Arrival arrival = twin.receiveFragment(datagram, source);
        const qint64 held = manager.heldBytes();
        if (held > FragmentManager::kMaxHeldBytes || held < 0 || (held == 0) != (manager.heldMessages() == 0)) {
            fuzz::fail("held bytes outside the cap or out of step with the messages");
        }
        if (arrival.msgId != id) {
            fuzz::fail("one step and three steps read the header apart");
        }
        if (!id) {
            continue;
        }
        const bool complete = manager.isMessageComplete(*id, source);
        const auto message = manager.getMessage(*id, source);
        if (complete != message.has_value()) {
            fuzz::fail("completeness and assembly disagree");
        }
        if (arrival.message != message || twin.heldBytes() != manager.heldBytes()) {
            fuzz::fail("one step and three steps disagree");
        }
        if (message) {
            NetworkMessageXMLParser parser;
            (void)parser.loadNetworkMessageFromXML(*message);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    FragmentManager manager;
    if (!input.isEmpty() && quint8(input[0]) == 0xff) {
        roundTrip(manager, input.mid(1));
    } else {
        datagrams(manager, input);
    }
    return 0;
}
