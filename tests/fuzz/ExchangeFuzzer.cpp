// Exchange messages, the resume table and a receiver from any bytes. The first byte chooses what the
// rest is, by its value modulo 3:
// 0, an exchange message: its numbers and metadata are read, and metadata that reads must write and
//    read back the same;
// 1, the resume table's file: it is loaded, looked up, changed and saved, and what it saved must load
//    again with the change;
// 2, requests to a receiver, one after the other, separated by "\n--\n": "SID" in a request stands
//    for the session id of the latest acceptance, and a request that begins with "!" comes from
//    another sender. Every request must be answered or ignored without a fault.
#include "core/FileManager.h"
#include "exchange/ExchangeMessages.h"
#include "exchange/ExchangeReceiver.h"
#include "exchange/ExchangeTable.h"
#include "exchange/MetadataList.h"
#include "platform/Paths.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

using namespace tavmesh;

namespace {

QTemporaryDir* roots = nullptr;

void fuzzMessage(const QByteArray& bytes) {
    const auto message = ExchangeMessages::read(bytes);
    if (!message) {
        return;
    }
    fuzz::readAllValues(*message);
    for (int n = 1; n <= 4; ++n) {
        const QString text = ExchangeMessages::parameter(*message, n);
        (void)ExchangeMessages::leadingInt64(text);
        (void)ExchangeMessages::leadingInt32(text);
    }
    const auto metadata = MetadataList::createWithXML(ExchangeMessages::parameter(*message, 4));
    if (!metadata) {
        return;
    }
    const auto back = MetadataList::createWithXML(metadata->xml());
    if (!back || back->metadata() != metadata->metadata()) {
        fuzz::fail("metadata does not read back as written");
    }
}

void fuzzTable(const QByteArray& bytes) {
    auto files = FileManager::instance();
    if (!files || !files->writeAppData(bytes, QLatin1String(ExchangeTable::kPersistentTableFileName))) {
        fuzz::fail("cannot write the table file");
    }
    const auto source =
        TAVURL::create(QStringLiteral("tavurl://d:u@x.org/tavmesh/exchange/responseReceiver_1.0"));
    const QString owner = QStringLiteral("tavurl://r:u@x.org/a/s/p,in");
    const QString name = QString::fromUtf8(bytes.left(12));
    {
        ExchangeTable table;
        (void)table.fileForExistingTransferWithFileName(name, bytes.size(), 1, source, owner);
        (void)table.transferCompletedForFile(name, bytes.size(), 2, source, owner);
        if (!table.newTransferForFile(QStringLiteral("fuzzed"), 1, 1, source, QStringLiteral("local"),
                                      owner)) {
            fuzz::fail("a new reception was not recorded");
        }
    }
    ExchangeTable reloaded;
    if (reloaded.fileForExistingTransferWithFileName(QStringLiteral("fuzzed"), 1, 1, source, owner) !=
        QStringLiteral("local")) {
        fuzz::fail("the saved table lost its entry");
    }
}

void fuzzReceiver(const QByteArray& bytes) {
    auto files = FileManager::instance();
    files->deleteAppData(QLatin1String(ExchangeTable::kPersistentTableFileName));
    const QString inbox = files->createCompleteUserContentFilePathForPath(QStringLiteral("inbox"));
    QDir(inbox).removeRecursively();
    QDir().mkpath(inbox);
    const QString sender = QStringLiteral("tavurl://d:u@x.org/tavmesh/exchange/responseReceiver_1.0");
    const QString other = QStringLiteral("tavurl://o:u@x.org/tavmesh/exchange/responseReceiver_2.0");
    auto receiver =
        ExchangeReceiver::create(TAVURL::create(QStringLiteral("tavurl://r:u@x.org/tavmesh/exchange/in")),
                                 QStringLiteral("inbox"), std::make_shared<ExchangeTable>(), nullptr);
    if (!receiver) {
        fuzz::fail("no receiver");
    }
    QByteArray session = "0";
    qint32 id = 0;
    qsizetype start = 0;
    const QByteArray separator("\n--\n");
    while (start <= bytes.size()) {
        qsizetype end = bytes.indexOf(separator, start);
        if (end < 0) {
            end = bytes.size();
        }
        QByteArray request = bytes.mid(start, end - start);
        start = end + separator.size();
        const bool foreign = request.startsWith('!');
        if (foreign) {
            request.remove(0, 1);
        }
        request.replace("SID", session);
        const auto reply =
            receiver->receiverReceivedMessageRequest(nullptr, id++, foreign ? other : sender, request);
        if (!reply) {
            fuzz::fail("a request without a reply");
        }
        const auto answer = ExchangeMessages::read(*reply);
        if (!reply->isEmpty() && !answer) {
            fuzz::fail("a reply that is no message");
        }
        if (answer && ExchangeMessages::parameter(*answer, 1) == QLatin1String(ExchangeMessages::kAccept)) {
            session = ExchangeMessages::parameter(*answer, 2).toUtf8();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLog();
    roots = new QTemporaryDir();
    platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport,
                                 roots->path() + QStringLiteral("/support"));
    platform::Paths::setOverride(platform::Paths::Kind::Documents, roots->path() + QStringLiteral("/docs"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        fuzzMessage(bytes);
        break;
    case 1:
        fuzzTable(bytes);
        break;
    default:
        fuzzReceiver(bytes);
    }
    return 0;
}
