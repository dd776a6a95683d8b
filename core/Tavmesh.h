#pragma once

#include "core/CommunicationMode.h"
#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"

#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh {

class FileManager;

// The middleware's single entry point: started once with a login, a password and a device id, it keeps
// the configuration ("tavmesh.plist"), says whether the middleware is started and hands out the
// services, creating and caching some of them on first request. The services above the core reach it
// through ServiceRegistry. Settings accessors are atomic; getters may be called from any thread.
class Tavmesh : public LoggableObject {
public:
    static constexpr int kScopeNetLocal = 1;
    static constexpr int kScopeNetRemote = 2;
    static constexpr int kScopeNet = 3;
    static constexpr int kScopeLocal = 4;
    static constexpr int kScopeAll = 7;

    static std::shared_ptr<Tavmesh> instance();
    static bool isStarted();
    // True while `stop` tears the services down (isStarted still answers true then): a service's
    // `instance` answers nothing during the stop, so that nothing is made anew behind it.
    static bool isStopping();
    // Tears the stoppable services down and drops the facade with its caches.
    static void stop();

    // Bit set of a scope name ("SDP_SCOPE_NET_REMOTE", ...); any other text, or none, gives 3.
    int resolveScope(const QString& name) const;

    // Reads "tavmesh.plist".
    bool startWithLogin(const QString& login, const QString& password, const QString& deviceID);
    // Reads the named property list, beside the program, else in the resources folder.
    bool startWithLogin(const QString& login, const QString& password, const QString& deviceID,
                        const QString& propertyFileName);
    // The full start, without a file. Broker and mode may be absent.
    bool startWithLogin(const QString& login, const QString& password, const QString& deviceID,
                        const QString& proxy, const QString& repository, const QString& broker,
                        int discoveryScope, int namingScope,
                        const std::shared_ptr<CommunicationMode>& commMode);

    // A getter whose service no subsystem provides (nothing linked in its ServiceRegistry slot) gives
    // nothing and says so at ERROR, once per service. The getters that test the start give nothing
    // during a stop as well.
    std::shared_ptr<DiscoveryManagerBase> discoveryManager();
    std::shared_ptr<NamingManagerBase> namingManager();
    std::shared_ptr<CommunicationManagerBase> communicationManager();
    // The first broker manager obtained, whatever name a later call gives.
    std::shared_ptr<BrokerManagerBase> brokerManagerWithName(const QString& name);
    std::shared_ptr<AuthenticationManagerBase> authenticationManager();
    std::shared_ptr<ExchangeManagerBase> exchangeManager();
    std::shared_ptr<AdaptationManagerBase> adaptationManager();
    std::shared_ptr<PartnershipManagerBase> partnershipManager();
    std::shared_ptr<FileManager> fileManager();
    std::shared_ptr<PimManagerBase> pimManager();
    std::shared_ptr<SecurityManagerBase> securityManager();
    std::shared_ptr<NetInfoManagerBase> netInfoManager();

    QString proxy() const;
    void setProxy(const QString& proxy);
    QString repository() const;
    void setRepository(const QString& repository);
    QString broker() const;
    void setBroker(const QString& broker);
    // The address the broker server pushes from; pushes from any other sender are refused.
    QString brokerSenderAddress() const;
    void setBrokerSenderAddress(const QString& address);
    QString login() const;
    void setLogin(const QString& login);
    std::shared_ptr<CommunicationMode> exCommMode() const;
    void setExCommMode(const std::shared_ptr<CommunicationMode>& exCommMode);
    QString deviceID() const;
    void setDeviceID(const QString& deviceID);
    int discoveryScope() const;
    int namingScope() const;

    // Made only by instance().
    Tavmesh();

private:
    QString password() const;

    mutable std::mutex settingsMutex_;
    QString proxy_;
    QString repository_;
    QString broker_;
    QString brokerSenderAddress_;
    QString login_;
    QString password_; // no accessor: it goes only to the authentication manager
    std::shared_ptr<CommunicationMode> exCommMode_;
    QString deviceID_;
    int discoveryScope_ = 0;
    int namingScope_ = 0;

    std::recursive_mutex stopLock_;
};

} // namespace tavmesh
