/*
 * Accepts a name of 1 to 64 characters when each one occurs in the accepted set; "bob smith" fails
 * at the space.
 */
#include "app/ui/NameCheck.h"

namespace sondrel {

bool NameCheck::checkSytax(const QString& text) {
    if (text.isEmpty() || text.size() > kMaxLength) {
        return false;
    }
    static const QString accepted = QLatin1String(kAccepted);
    for (const QChar c : text) {
        if (!accepted.contains(c)) {
            return false;
        }
    }
    return true;
}

} // namespace sondrel
