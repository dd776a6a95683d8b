/*
 * Builds and checks the sender address and keeps the process-wide setting, which setValue changes
 * under a lock. With nothing set, value() asks the facade and checks its answer again at each
 * call.
 */
#include "broker/BrokerSenderAddress.h"

#include "core/TAVURL.h"
#include "core/Tavmesh.h"

#include <mutex>

namespace tavmesh {

namespace {

struct Setting {
    std::mutex mutex;
    QString value;
};

Setting& setting() {
    static Setting s;
    return s;
}

} // namespace

QString BrokerSenderAddress::forAccount(const QString& account) {
    if (!TAVURL::checkEmail(account)) {
        return {};
    }
    const auto address = TAVURL::create(QLatin1String(kProtocol), account, QLatin1String(kTerminal),
                                        QLatin1String(kApp), QLatin1String(kService), QLatin1String(kPath));
    return address ? address->description() : QString();
}

bool BrokerSenderAddress::isValid(const QString& text) {
    const auto address = TAVURL::create(text);
    // Rebuilding the address from its user id and comparing whole texts rejects a different
    // protocol, terminal, app, service or path.
    return address && forAccount(address->userid()) == text;
}

QString BrokerSenderAddress::value() {
    {
        // The inner block frees the lock before the facade is called below.
        Setting& s = setting();
        std::lock_guard lock(s.mutex);
        if (!s.value.isNull()) {
            return s.value;
        }
    }
    // A client's setting comes with the facade's property file.
    const QString fromSettings = Tavmesh::instance()->brokerSenderAddress();
    return isValid(fromSettings) ? fromSettings : QString();
}

bool BrokerSenderAddress::setValue(const QString& text) {
    if (!text.isNull() && !isValid(text)) {
        return false;
    }
    Setting& s = setting();
    std::lock_guard lock(s.mutex);
    s.value = text;
    return true;
}

} // namespace tavmesh
