/*
 * Cuts a client's text before masking its control characters, so the loop visits only the part
 * that is kept.
 */
#include "server/ClientText.h"

namespace tavmesh::server {

QString ClientText::forLog(const QString& text) {
    QString shown = text.left(kMaxLoggedLength);
    for (QChar& c : shown) {
        if (c.category() == QChar::Other_Control) {
            c = QLatin1Char('?');
        }
    }
    // 250 characters end as 200 plus "... (50 more characters)".
    if (text.size() > kMaxLoggedLength) {
        shown += QStringLiteral("... (%1 more characters)").arg(text.size() - kMaxLoggedLength);
    }
    return shown;
}

} // namespace tavmesh::server
