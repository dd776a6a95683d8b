/*
 * Reads parameters by position or by key and answers a null QString where there is none, so one
 * isEmpty test serves callers.
 */
#pragma once

#include "core/NetworkMessage.h"

#include <QString>
#include <optional>
#include <type_traits>

namespace tavmesh::server {

// Parameter texts of a message as null-or-text, whichever way the record answers "nothing".
class MessageValues {
public:
    static QString at(const NetworkMessage& message, int index) {
        // An index outside 0 to count - 1 never reaches the message.
        if (index < 0 || index >= int(message.getParameterCount())) {
            return {};
        }
        return text(message.getPayloadWithIndex(index));
    }
    static QString forKey(const NetworkMessage& message, const QString& key) {
        return text(message.getPayloadWithKey(key));
    }
    static int count(const NetworkMessage& message) { return int(message.getParameterCount()); }

private:
    template <typename T> static QString text(const T& value) {
        // Decided at compile time, so a getter may return either a plain or an optional QString.
        if constexpr (std::is_same_v<T, std::optional<QString>>) {
            return value ? *value : QString();
        } else {
            return value;
        }
    }
};

} // namespace tavmesh::server
