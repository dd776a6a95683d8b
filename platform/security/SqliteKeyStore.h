#pragma once

#include "platform/security/KeyStore.h"

#include <functional>
#include <mutex>

class QSqlDatabase;

namespace tavmesh::platform {

// The key store in one SQLite file, readable by its owner only (folder 0700, file 0600).
// Each call opens its own connection, since a Qt SQL connection belongs to one thread;
// calls of one store object run one at a time, and writes are SQLite transactions.
class SqliteKeyStore : public KeyStore {
public:
    explicit SqliteKeyStore(const QString& path);

    const QString& path() const { return path_; }

    int add(const QList<KeyStoreItem>& items) override;
    int copyFirst(const KeyStoreQuery& query, KeyStoreItem* item) override;
    int remove(const KeyStoreQuery& query) override;
    ReplaceStatus replace(const QList<KeyStoreQuery>& old, const QList<KeyStoreItem>& items) override;

private:
    int withDatabase(const std::function<int(QSqlDatabase&)>& work);
    bool prepareFile() const;

    const QString path_;
    std::mutex mutex_;
    quint64 connections_ = 0;
};

} // namespace tavmesh::platform
