// Exchange messages and the resume table from any bytes. The first byte chooses what the rest is:
// even, an exchange message (its numbers and metadata are read, and metadata that reads must write
// and read back the same); odd, the resume table's file (it is loaded, looked up, changed and saved,
// and what it saved must load again with the change).
#include "core/FileManager.h"
#include "exchange/ExchangeMessages.h"
#include "exchange/ExchangeTable.h"
#include "exchange/MetadataList.h"
#include "platform/Paths.h"
#include "tests/fuzz/FuzzSupport.h"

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
    const auto source = TAVURL::create(QStringLiteral("tavurl://d:u@x.org/tavmesh/exchange/responseReceiver_1.0"));
    const QString owner = QStringLiteral("tavurl://r:u@x.org/a/s/p,in");
    const QString name = QString::fromUtf8(bytes.left(12));
    {
        ExchangeTable table;
        (void)table.fileForExistingTransferWithFileName(name, bytes.size(), 1, source, owner);
        (void)table.transferCompletedForFile(name, bytes.size(), 2, source, owner);
        if (!table.newTransferForFile(QStringLiteral("fuzzed"), 1, 1, source, QStringLiteral("local"), owner)) {
            fuzz::fail("a new reception was not recorded");
        }
    }
    ExchangeTable reloaded;
    if (reloaded.fileForExistingTransferWithFileName(QStringLiteral("fuzzed"), 1, 1, source, owner) !=
        QStringLiteral("local")) {
        fuzz::fail("the saved table lost its entry");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLog();
    roots = new QTemporaryDir();
    platform::Paths::setOverride(platform::Paths::Kind::ApplicationSupport, roots->path() + QStringLiteral("/support"));
    platform::Paths::setOverride(platform::Paths::Kind::Documents, roots->path() + QStringLiteral("/docs"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    if (data[0] % 2 == 0) {
        fuzzMessage(bytes);
    } else {
        fuzzTable(bytes);
    }
    return 0;
}
