/*
 * Remembers unfinished receptions across runs, as a map from a text key to a list of two values:
 * the local file name and the time in seconds. Adding, finding and removing an entry all build the
 * same key from the offer and the receiver, so the caller must pass identical values each time or
 * the entry is not found. The file is read once, at construction; lookups then use memory alone. A
 * change rewrites the whole file before the lock is released, so saves reach the file in the order
 * of the changes.
 */
#include "exchange/ExchangeTable.h"

#include "core/FileManager.h"
#include "platform/Plist.h"

#include <QDateTime>

namespace tavmesh {

namespace {

constexpr auto kClassName = "ExchangeTable";
constexpr auto kLoadFunction = "-[ExchangeTable(private) loadTable]";
constexpr auto kSaveFunction = "-[ExchangeTable(private) saveTable]";

} // namespace

ExchangeTable::ExchangeTable()
    : LoggableObject(QLatin1String(kClassName)),
      persistentTableFileName_(QLatin1String(kPersistentTableFileName)) {
    // Loading uses the file name, the mutex and the map, so it has to wait until all members are
    // constructed.
    loadTable();
}

QString ExchangeTable::getFileSignatureForFile(const QString& fileName, qint64 size, qint32 modificationDate,
                                               const std::shared_ptr<TAVURL>& source) {
    // One arg call with four texts fills the places in a single pass, so a file name that itself
    // contains "%2" is kept as it is. For "a.txt", 250000 and 7 the result starts with
    // "a.txt,250000,7,"; without a source it ends at that last comma.
    return QStringLiteral("%1,%2,%3,%4")
        .arg(fileName, QString::number(size), QString::number(modificationDate),
             source ? source->description() : QString());
}

QString ExchangeTable::entryKey(const QString& signature, const QString& receiverKey) {
    // An empty receiver key leaves the bare signature, so callers that pass none share their
    // entries.
    return receiverKey.isEmpty() ? signature : signature + QLatin1Char(',') + receiverKey;
}

bool ExchangeTable::newTransferForFile(const QString& fileName, qint64 size, qint32 modificationDate,
                                       const std::shared_ptr<TAVURL>& source, const QString& localFile,
                                       const QString& receiverKey) {
    const QString key =
        entryKey(getFileSignatureForFile(fileName, size, modificationDate, source), receiverKey);
    std::lock_guard lock(mutex_);
    // A repeated offer changes nothing and therefore writes nothing.
    if (exchTable_.contains(key)) {
        return true;
    }
    exchTable_.insert(key, QVariantList{localFile, QDateTime::currentSecsSinceEpoch()});
    // On a failed save the result is false, but the entry stays in memory and can still be found
    // during this run.
    return saveTable();
}

QString ExchangeTable::fileForExistingTransferWithFileName(const QString& fileName, qint64 size,
                                                           qint32 modificationDate,
                                                           const std::shared_ptr<TAVURL>& source,
                                                           const QString& receiverKey) const {
    const QString key =
        entryKey(getFileSignatureForFile(fileName, size, modificationDate, source), receiverKey);
    std::lock_guard lock(mutex_);
    // A missing key gives an invalid value, whose list is empty, so it takes the same way out as a
    // malformed entry.
    const QVariantList entry = exchTable_.value(key).toList();
    // Only a plain file name of the receiver's folder is of use; anything else is no entry.
    if (entry.isEmpty() || entry.first().typeId() != QMetaType::QString) {
        return {};
    }
    const QString localFile = entry.first().toString();
    if (localFile.isEmpty() || localFile.contains(QLatin1Char('/'))) {
        return {};
    }
    return localFile;
}

bool ExchangeTable::transferCompletedForFile(const QString& fileName, qint64 size, qint32 modificationDate,
                                             const std::shared_ptr<TAVURL>& source,
                                             const QString& receiverKey) {
    const QString key =
        entryKey(getFileSignatureForFile(fileName, size, modificationDate, source), receiverKey);
    std::lock_guard lock(mutex_);
    // Nothing removed means the file is still up to date, so it is not written.
    if (exchTable_.remove(key) == 0) {
        return false;
    }
    return saveTable();
}

void ExchangeTable::loadTable() {
    std::lock_guard lock(mutex_);
    exchTable_.clear();
    auto files = FileManager::instance();
    if (!files || !files->existsAppData(persistentTableFileName_)) {
        log()->debugMessage(QStringLiteral("Loaded Exchange table with %1 transfers").arg(0), kLoadFunction);
        return;
    }
    const auto bytes = files->readAppDataFromFile(persistentTableFileName_);
    // A file that cannot be read, or below cannot be parsed, is deleted and the table stays empty.
    // Earlier receptions can then no longer be resumed.
    if (!bytes) {
        files->deleteAppData(persistentTableFileName_);
        return;
    }
    const auto table = platform::Plist::parse(*bytes);
    if (!table || table->typeId() != QMetaType::QVariantMap) {
        files->deleteAppData(persistentTableFileName_);
        return;
    }
    // Only the outermost type has been checked. The entries may hold anything, which is why the
    // lookup tests the list and the type of its first value.
    exchTable_ = table->toMap();
    log()->debugMessage(QStringLiteral("Loaded Exchange table with %1 transfers").arg(exchTable_.size()),
                        kLoadFunction);
}

// Called with the table's lock held.
bool ExchangeTable::saveTable() {
    const QByteArray data = platform::Plist::toXml(QVariant(exchTable_));
    if (data.isEmpty()) {
        log()->errorMessage(QStringLiteral("Error serializing exchange table: %1")
                                .arg(QStringLiteral("the table cannot be written as a property list")),
                            kSaveFunction);
        return false;
    }
    auto files = FileManager::instance();
    // No file manager counts as a failed save.
    if (!files || !files->writeAppData(data, persistentTableFileName_)) {
        log()->errorMessage(
            QStringLiteral("Error saving exchange table to file %1").arg(persistentTableFileName_),
            kSaveFunction);
        return false;
    }
    return true;
}

} // namespace tavmesh
