#pragma once

#include "communication/ActiveConnectionTable.h"
#include "communication/CommunicationInterface.h"
#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"
#include "discovery/NamingInterface.h"
#include "discovery/NetChangeListener.h"
#include "discovery/ResolvInfo.h"

#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh {

class NetInfoManager;
class TavReceiver;
class TavSender;

// The process's communication manager: makes senders and receivers, and keeps the registry of the
// started receivers by address. Exists from the first instance() after the facade started until
// terminateInstance().
//
// Streaming endpoints are made through StreamingEndpoints, which the streaming transport fills
// (defaultStreamingEndpoints() in CommunicationManager.cpp); until then they answer nothing.
//
// Threads: any. Locks: the class's recursive lock around the instance (terminateInstance() runs the
// teardowns after releasing it); the
// registry map's mutex, then a receiver's recursive lock (addTavReceiver, removeTavReceiver). A
// receiver's start and stop already hold that receiver's lock when they call them; no other path
// holds a receiver's lock while it waits for the map.
class CommunicationManager : public LoggableObject,
                             public CommunicationManagerBase,
                             public CommunicationInterface,
                             public NetChangeListener,
                             public std::enable_shared_from_this<CommunicationManager> {
public:
    struct StreamingEndpoints {
        std::function<std::shared_ptr<TavReceiver>(const std::shared_ptr<TAVURL>& address, const QString& proxyAddress,
                                                   const std::shared_ptr<CommunicationMode>& mode,
                                                   const std::shared_ptr<CommunicationOptions>& options,
                                                   const std::weak_ptr<ReceiverListener>& listener)>
            createReceiver;
        std::function<std::shared_ptr<TavSender>(const std::shared_ptr<TAVURL>& source,
                                                 const std::shared_ptr<CommunicationMode>& mode,
                                                 const std::shared_ptr<CommunicationOptions>& options,
                                                 const QString& proxyAddress,
                                                 const std::weak_ptr<SenderListener>& listener)>
            createSender;
    };

    // Nothing while the facade is not started, or while its stop runs.
    static std::shared_ptr<CommunicationManager> instance();
    // The facade's communication manager as this class; nothing when the facade gives none, or one of
    // another class.
    static std::shared_ptr<CommunicationManager> fromFacade();
    // Ends the naming service, the network monitor, the connection table and the transports'
    // class-wide state, then drops the manager with its registry. Live endpoints are not stopped.
    static void terminateInstance();
    // Answers the ones it replaced.
    static StreamingEndpoints installStreamingEndpoints(StreamingEndpoints endpoints);

    std::shared_ptr<TavReceiver> createReceiverWithTAVURL(const std::shared_ptr<TAVURL>& address,
                                                          const QString& proxyAddress,
                                                          const std::shared_ptr<CommunicationMode>& mode,
                                                          const std::shared_ptr<CommunicationOptions>& options,
                                                          const std::weak_ptr<ReceiverListener>& listener) override;
    std::shared_ptr<TavReceiver> createReceiverWithTAVURL(const std::shared_ptr<TAVURL>& address,
                                                          const std::shared_ptr<CommunicationMode>& mode,
                                                          const std::shared_ptr<CommunicationOptions>& options,
                                                          const std::weak_ptr<ReceiverListener>& listener) override;
    std::shared_ptr<TavSender> createSenderFrom(const std::shared_ptr<TAVURL>& source,
                                                const std::shared_ptr<TAVURL>& destination,
                                                const std::shared_ptr<CommunicationMode>& mode,
                                                const std::shared_ptr<CommunicationOptions>& options,
                                                const std::weak_ptr<SenderListener>& listener) override;
    std::shared_ptr<TavSender> createSenderFrom(const std::shared_ptr<TAVURL>& source,
                                                const QList<std::shared_ptr<TAVURL>>& destinations,
                                                const std::shared_ptr<CommunicationMode>& mode,
                                                const std::shared_ptr<CommunicationOptions>& options,
                                                const std::weak_ptr<SenderListener>& listener) override;
    std::shared_ptr<TavReceiver> getTavReceiverFromSourceID(const std::shared_ptr<TAVURL>& address) override;
    std::shared_ptr<TavReceiver> createStReceiverWithTAVURL(const std::shared_ptr<TAVURL>& address,
                                                            const std::shared_ptr<CommunicationMode>& mode,
                                                            const std::shared_ptr<CommunicationOptions>& options,
                                                            const std::weak_ptr<ReceiverListener>& listener) override;
    std::shared_ptr<TavReceiver> createStReceiverWithTAVURL(const std::shared_ptr<TAVURL>& address,
                                                            const QString& proxyAddress,
                                                            const std::shared_ptr<CommunicationMode>& mode,
                                                            const std::shared_ptr<CommunicationOptions>& options,
                                                            const std::weak_ptr<ReceiverListener>& listener) override;
    std::shared_ptr<TavSender> createStSenderFrom(const std::shared_ptr<TAVURL>& source,
                                                  const std::shared_ptr<CommunicationMode>& mode,
                                                  const std::shared_ptr<CommunicationOptions>& options,
                                                  const QString& proxyAddress,
                                                  const std::weak_ptr<SenderListener>& listener) override;

    // 0 added, -4 an entry for its address exists (unchanged), -1 no receiver.
    int addTavReceiver(const std::shared_ptr<TavReceiver>& receiver);
    // 0, also when there was no entry; the entry goes only when it is this very receiver. -1 no receiver.
    int removeTavReceiver(const std::shared_ptr<TavReceiver>& receiver);

    // Interface changes mean nothing to the manager (nor does it listen to the monitor).
    void interfaceDown(const NetAddressInfoList&) override {}
    void interfaceUp(const NetAddressInfoList&) override {}
    void interfaceChange(const NetAddressInfoList&) override {}

    QString defaultProxyAddress() const { return defaultProxyAddress_; }

    // Made only by instance().
    CommunicationManager();
    ~CommunicationManager() override;

private:
    // The first record naming finds for the address, or nothing.
    std::shared_ptr<ResolvInfo> solveDestination(const std::shared_ptr<TAVURL>& address, bool useCache);
    static StreamingEndpoints streamingEndpoints();

    std::mutex namingMutex_;
    std::shared_ptr<NamingInterface> naming_;
    std::unique_ptr<ActiveConnectionTable> connectionsMng_;
    std::mutex receiversMutex_;
    QHash<QString, std::shared_ptr<TavReceiver>> receivers_;
    std::shared_ptr<NetInfoManager> netinfo_;
    const QString defaultProxyAddress_;
};

inline const bool kCommunicationManagerProvided = ServiceRegistry<CommunicationHooks>::provide(
    {[] { return std::shared_ptr<CommunicationManagerBase>(CommunicationManager::instance()); },
     &CommunicationManager::terminateInstance});

} // namespace tavmesh
