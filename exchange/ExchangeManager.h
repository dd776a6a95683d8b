#pragma once

#include "communication/ReceiverListener.h"
#include "core/CommunicationMode.h"
#include "core/LoggableObject.h"
#include "core/ServiceRegistry.h"
#include "core/TAVURL.h"

#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh {

class ExchangeReceiver;
class ExchangeReceiverListener;
class ExchangeSender;
class ExchangeSenderListener;
class ExchangeTable;

// Block-wise file exchange between two devices: makes the sending and the receiving side of
// transfers, each bound to a communication endpoint. One per process, reached through the facade,
// which sets the four properties; they are atomic and keep a copy of what they are given.
//
// Every sender of the process speaks from one own address, made once ("responseReceiver_" and the
// time it was made), which the receiving side records in its resume table: a reception resumes
// only for the same run of the sending process. All receivers of the manager share one table.
class ExchangeManager : public LoggableObject, public ExchangeManagerBase, public ReceiverListener {
public:
    static std::shared_ptr<ExchangeManager> instance();
    // The facade's exchange manager (configured by the facade) as this class; nothing when the
    // facade gives none, or one of another class.
    static std::shared_ptr<ExchangeManager> fromFacade();

    // Mode 31 (socket first, then proxy), a resume table loaded from its file; every other property
    // absent.
    ExchangeManager();
    ~ExchangeManager() override;

    QString proxyAddress() const;
    void setProxyAddress(const QString& proxyAddress) override;
    std::shared_ptr<CommunicationMode> commMode() const;
    void setCommMode(const std::shared_ptr<CommunicationMode>& commMode) override;
    QString userID() const;
    void setUserID(const QString& userID) override;
    QString deviceID() const;
    void setDeviceID(const QString& deviceID) override;

    // A sender to the destination, bound to a communication sender; nothing, with an error line,
    // when the own address cannot be made or the communication sender cannot start.
    std::shared_ptr<ExchangeSender>
    newExchangeSenderTo(const std::shared_ptr<TAVURL>& destination,
                        const std::shared_ptr<ExchangeSenderListener>& listener);
    // A receiver serving the address into the home folder (of the user-content store), bound to a
    // communication receiver; nothing, with an error line, when the proxy address is not set, the
    // folder does not exist or the communication receiver cannot start.
    std::shared_ptr<ExchangeReceiver>
    newExchangeReceiverAt(const std::shared_ptr<TAVURL>& address, const QString& homeFolder,
                          const std::shared_ptr<ExchangeReceiverListener>& listener);

    // The manager is never bound to a communication receiver itself.
    bool receiverAcceptConnectionfromTAVURL(const std::shared_ptr<TavReceiver>& receiver,
                                            const QString& fromTAVURL) override;

    // The own address of this process's senders, once made.
    std::shared_ptr<TAVURL> responseReceiver() const;

private:
    bool initResponseReceiver();

    mutable std::mutex propertiesMutex_; // the fields below, a leaf
    std::shared_ptr<CommunicationMode> commMode_;
    std::shared_ptr<TAVURL> responseReceiver_;
    QString proxyAddress_;
    const std::shared_ptr<ExchangeTable> receivingExchangeTable_;
    QString userID_;
    QString deviceID_;
};

inline const bool kExchangeManagerProvided =
    ServiceRegistry<ExchangeHooks>::provide({&ExchangeManager::instance, {}});

} // namespace tavmesh
