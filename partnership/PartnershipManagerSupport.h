#pragma once

#include "partnership/PartnershipManager.h"
#include "partnership/store/Like.h"
#include "partnership/store/ObjectContext.h"

namespace tavmesh {

// Helpers shared by the parts of PartnershipManager.

inline constexpr auto kNoPersistentStore = "No persistent store is open";

// A fetch through a context that may be missing (the store could not be opened).
template <class T>
std::optional<QList<std::shared_ptr<T>>> fetchFrom(ObjectContext* context,
                                                   const std::function<bool(const T&)>& predicate = {},
                                                   QString* error = nullptr) {
    if (context == nullptr) {
        if (error != nullptr) {
            *error = QString::fromLatin1(kNoPersistentStore);
        }
        return std::nullopt;
    }
    return context->fetch<T>(predicate, error);
}

// A user or group id as callers must give it: present, without "#".
inline bool isValidID(const QString& id) {
    return !id.isNull() && !id.contains(QLatin1Char('#'));
}

// The "like" of the fetches: an absent value or pattern matches nothing.
inline bool like(const QString& value, const QString& pattern) {
    return !value.isNull() && !pattern.isNull() && likeMatches(value, pattern);
}

// Deletes every object the predicate calls an orphan and saves once; nothing found, nothing saved.
template <class T>
void PartnershipManager::sweep(const std::function<bool(const T&)>& orphan, const char* errorText,
                               const char* function) {
    ObjectContext* context = managedObjectContext();
    const auto found = fetchFrom<T>(context, orphan);
    if (!found || found->isEmpty()) {
        return;
    }
    for (const auto& o : *found) {
        context->deleteObject(*o);
    }
    QString error;
    if (!save(&error)) {
        log()->errorMessage(QString::fromLatin1(errorText), function);
    }
}

} // namespace tavmesh
