#pragma once

#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <memory>

namespace tavmesh {

// The client of the broker server for one broker name. One manager exists per name from its first
// `instanceOf` until `terminateInstance`.
class BrokerManager : public LoggableObject, public BrokerManagerBase {
public:
    // The manager of that name, made on first request; nothing while the middleware is not started.
    static std::shared_ptr<BrokerManager> instanceOf(const QString& brokerName);
    // Drops every manager, so that the next `instanceOf` makes new ones.
    static void terminateInstance();

    // Nothing when the manager cannot be made.
    static std::shared_ptr<BrokerManager> create(const QString& brokerName);

    const QString& brokerName() const { return _brokerName; }

    explicit BrokerManager(const QString& brokerName);

private:
    void dropForTermination();

    QString _brokerName;
    QHash<QString, QDateTime> _topicLastPulledTime;
};

inline const bool kBrokerManagerProvided =
    ServiceRegistry<BrokerHooks>::provide({&BrokerManager::instanceOf, &BrokerManager::terminateInstance});

} // namespace tavmesh
