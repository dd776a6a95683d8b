/*
 * Matches items against queries and holds the process-wide store. shared() makes the SQLite store
 * on first use and hands out that instance until setShared swaps it, both under one mutex.
 */
#include "platform/security/KeyStore.h"

#include "platform/Paths.h"
#include "platform/security/SqliteKeyStore.h"

#include <mutex>

namespace tavmesh::platform {

namespace {

constexpr auto kKeyStoreRelative = "Tavmesh/Keychain/keychain.sqlite";

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<KeyStore>& sharedStore() {
    static std::shared_ptr<KeyStore> store;
    return store;
}

} // namespace

// A label that is set but empty is still compared, so it matches just the items with an empty
// label.
bool KeyStoreQuery::matches(const KeyStoreItem& item) const {
    return (!itemClass || *itemClass == item.itemClass) && (!keyClass || *keyClass == item.keyClass) &&
           (!label || *label == item.label) && (!applicationTag || *applicationTag == item.applicationTag);
}

std::shared_ptr<KeyStore> KeyStore::shared() {
    std::lock_guard lock(sharedMutex());
    if (!sharedStore()) {
        sharedStore() = std::make_shared<SqliteKeyStore>(defaultLocation());
    }
    return sharedStore();
}

void KeyStore::setShared(std::shared_ptr<KeyStore> store) {
    std::lock_guard lock(sharedMutex());
    // Callers that already hold the former store keep it alive and go on using it.
    sharedStore() = std::move(store);
}

QString KeyStore::defaultLocation() {
    return Paths::applicationSupportDir() + QLatin1Char('/') + QLatin1String(kKeyStoreRelative);
}

} // namespace tavmesh::platform
