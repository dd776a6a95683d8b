/*
 * Turns one notification into a single blocking D-Bus method call and judges success by the type
 * of the reply, so a bus that is not connected, an error answer and a time-out all come back as
 * false.
 */
#include "platform/notify/DBusNotificationPresenter.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace tavmesh::platform {

namespace {

// The service's "replaces_id" and "expire_timeout" meaning "a new notification" and "its default".
constexpr uint kNewNotification = 0;
constexpr int kDefaultExpiry = -1;

} // namespace

DBusNotificationPresenter::DBusNotificationPresenter(QDBusConnection connection)
    : connection_(std::move(connection)) {}

bool DBusNotificationPresenter::present(const LocalNotification& notification) {
    if (!connection_.isConnected()) {
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kInterface), QLatin1String(kNotify));
    QStringList actions;
    // The service takes actions as a flat list of key and label pairs: the title "Open" gives
    // ["default", "Open"], no title an empty list.
    if (!notification.alertAction.isEmpty()) {
        actions << QLatin1String(kDefaultAction) << notification.alertAction;
    }
    const QString application = QCoreApplication::applicationName();
    // Qt derives the call's signature from these argument types, so their order, the unsigned id
    // and the signed expiry must stay as they are.
    call << application << kNewNotification << QString() << application << notification.alertBody << actions
         << QVariantMap{{QLatin1String(kSoundHint), QLatin1String(kDefaultSound)}} << kDefaultExpiry;
    const QDBusMessage reply = connection_.call(call, QDBus::Block, int(kCallTimeout.count()));
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace tavmesh::platform
