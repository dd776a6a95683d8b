#pragma once

#include "pim/TavContact.h"

#include <QString>
#include <memory>

namespace tavmesh::test {

// "ERROR <function> <message>", a line as the log capture holds it.
inline QString errorLine(const char* function, const QString& message) {
    return QStringLiteral("ERROR %1 %2").arg(QLatin1String(function), message);
}

inline std::shared_ptr<TavContact> namedContact(const QString& first, const QString& last = QString()) {
    auto c = std::make_shared<TavContact>();
    c->setFirstname(first);
    c->setLastname(last);
    return c;
}

} // namespace tavmesh::test
