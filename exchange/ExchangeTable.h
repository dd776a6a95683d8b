#pragma once

#include "core/LoggableObject.h"
#include "core/TAVURL.h"

#include <QString>
#include <QVariantMap>
#include <memory>
#include <mutex>

namespace tavmesh {

// The receiving side's persistent table of unfinished receptions, kept as a property list in the
// application-data file "exchRcvTable.xml". An entry maps the signature of an offer to the local file
// it is being received into (and the time the entry was made), so that a later offer of the same file
// from the same sending run resumes into that file. An entry belongs to one receiving side, named by
// `receiverKey` (its address and home folder): an offer to another receiver never finds it. One table
// serves all the receivers of a manager; every access is made under the table's lock.
class ExchangeTable : public LoggableObject {
public:
    static constexpr auto kPersistentTableFileName = "exchRcvTable.xml";

    // Loads the table from its file; a missing or unreadable file gives an empty table.
    ExchangeTable();

    // "name,size,modificationDate,source" with the numbers in decimal.
    static QString getFileSignatureForFile(const QString& fileName, qint64 size, qint32 modificationDate,
                                           const std::shared_ptr<TAVURL>& source);

    // True when the reception is in the table afterwards and, if this call added it, the table was
    // saved. An existing entry keeps its local file name and time.
    bool newTransferForFile(const QString& fileName, qint64 size, qint32 modificationDate,
                            const std::shared_ptr<TAVURL>& source, const QString& localFile,
                            const QString& receiverKey);
    // The local file name of an unfinished reception of that offer, or a null text.
    QString fileForExistingTransferWithFileName(const QString& fileName, qint64 size, qint32 modificationDate,
                                                const std::shared_ptr<TAVURL>& source,
                                                const QString& receiverKey) const;
    // True when the entry was there and the table without it has been saved.
    bool transferCompletedForFile(const QString& fileName, qint64 size, qint32 modificationDate,
                                  const std::shared_ptr<TAVURL>& source, const QString& receiverKey);

    const QString& persistentTableFileName() const { return persistentTableFileName_; }

private:
    static QString entryKey(const QString& signature, const QString& receiverKey);
    void loadTable();
    bool saveTable();

    mutable std::mutex mutex_;
    QVariantMap exchTable_;
    const QString persistentTableFileName_;
};

} // namespace tavmesh
