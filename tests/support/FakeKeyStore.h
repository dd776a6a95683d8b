#pragma once

#include "platform/security/KeyStore.h"

#include <mutex>

namespace tavmesh::test {

// An in-memory key store whose operations can be made to fail with a chosen status.
class FakeKeyStore : public platform::KeyStore {
public:
    int add(const QList<platform::KeyStoreItem>& items) override;
    int copyFirst(const platform::KeyStoreQuery& query, platform::KeyStoreItem* item) override;
    int remove(const platform::KeyStoreQuery& query) override;
    ReplaceStatus replace(const QList<platform::KeyStoreQuery>& old,
                          const QList<platform::KeyStoreItem>& items) override;

    // Non-zero: every call of that kind answers this status and changes nothing.
    int failAdd = 0;
    int failCopy = 0;
    int failRemove = 0;

    QList<platform::KeyStoreItem> items() const;
    qsizetype count(const platform::KeyStoreQuery& query) const;

private:
    int insertLocked(const QList<platform::KeyStoreItem>& items);
    mutable std::mutex mutex_;
    QList<platform::KeyStoreItem> items_;
};

} // namespace tavmesh::test
