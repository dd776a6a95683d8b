/*
 * Stores an ordered list of transports as the decimal digits of one integer and works on it as a
 * set. Membership tests, additions and differences unpack the integer with digitsOf, and addMode
 * packs the digits again with the most preferred one last. create and copy check the value and may
 * return nothing, while setMode stores whatever it is given.
 */
#include "core/CommunicationMode.h"

#include <limits>

namespace tavmesh {

namespace {

const QString kModeSocket = QStringLiteral("COMM_MODE_SOCKET");
const QString kModeProxy = QStringLiteral("COMM_MODE_PROXY");
const QString kModeSocketProxy = QStringLiteral("COMM_MODE_SOCKET_PROXY");
// Read from the right, 13 puts the proxy (3) before the socket (1); the 31 used below is the
// reverse order.
constexpr int kModeOtherwise = 13;

QList<int> digitsOf(int mode) {
    QList<int> digits;
    for (int rest = mode; rest > 0; rest /= 10) {
        digits.append(rest % 10);
    }
    return digits;
}

} // namespace

CommunicationMode::CommunicationMode(const QString& textMode) {
    if (textMode == kModeSocket) {
        setMode(kSocket);
    } else if (textMode == kModeProxy) {
        setMode(kProxy);
    } else if (textMode == kModeSocketProxy) {
        setMode(31);
    } else {
        setMode(kModeOtherwise);
    }
}

std::shared_ptr<CommunicationMode> CommunicationMode::create(int mode) {
    if (!isValidMode(mode)) {
        return nullptr;
    }
    // The text only satisfies the constructor: whatever mode it sets is replaced at once by the
    // checked one.
    auto made = std::make_shared<CommunicationMode>(QString());
    made->setMode(mode);
    return made;
}

bool CommunicationMode::isValidMode(int mode) {
    if (mode < 0) {
        return false;
    }
    for (int digit : digitsOf(mode)) {
        if (digit != kSocket && digit != kProxy) {
            return false;
        }
    }
    return true;
}

QList<int> CommunicationMode::modes() const {
    return digitsOf(mode());
}

// True only when other has fewer digits: 31 contains 1, but neither 31 nor 13. A mode of two or
// more digits also contains 0, whose list is empty.
bool CommunicationMode::contains(const CommunicationMode& other) const {
    const QList<int> own = modes();
    const QList<int> theirs = other.modes();
    if (own.size() == 1 || theirs.size() >= own.size()) {
        return false;
    }
    for (int digit : theirs) {
        if (!own.contains(digit)) {
            return false;
        }
    }
    return true;
}

void CommunicationMode::addMode(const CommunicationMode& other) {
    if (mode() == other.mode()) {
        return;
    }
    QList<int> list = modes();
    for (int digit : other.modes()) {
        if (!list.contains(digit)) {
            list.append(digit);
        }
    }
    // Packing starts at the last digit so that the first ends up lowest: adding 3 to 1 gives the
    // list 1, 3, then 3, then 31.
    qint64 rebuilt = 0;
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        rebuilt = rebuilt * 10 + list[i];
        if (rebuilt > std::numeric_limits<int>::max()) {
            return; // more transports than an int holds: keep the mode as it was
        }
    }
    setMode(static_cast<int>(rebuilt));
}

std::shared_ptr<CommunicationMode>
CommunicationMode::complementaryMode(const CommunicationMode& other) const {
    if (!contains(other)) {
        return nullptr;
    }
    const QList<int> theirs = other.modes();
    std::shared_ptr<CommunicationMode> result;
    for (int digit : modes()) {
        if (theirs.contains(digit)) {
            continue;
        }
        // The first digit left over makes the result and later ones join behind it, which keeps
        // their order: 31 without 1 gives 3.
        if (!result) {
            result = create(digit);
        } else if (auto single = create(digit)) {
            result->addMode(*single);
        }
    }
    return result;
}

std::shared_ptr<CommunicationMode> CommunicationMode::copy() const {
    return create(mode());
}

} // namespace tavmesh
