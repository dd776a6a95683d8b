#pragma once

#include "communication/TavSender.h"

#include <QList>
#include <mutex>

namespace tavmesh {

// The streaming sender: every destination is reached through one stream connection to the forced
// streaming proxy address, opened by the first destination and extended by the later ones; its
// messages travel in the binary form. Made only through the communication manager, without
// destinations.
//
// Threads: sends on the caller's thread (for voice the main thread); destinations may be added from
// any thread. Locks: a leaf mutex around the lists of stream connections and plug-ins, never held
// while a plug-in runs.
class TavStSender : public TavSender {
public:
    static constexpr int kResolveTimeout = 10;

    // The sender, bound to the streaming proxy address; it opens nothing yet.
    static std::shared_ptr<TavStSender> create(const std::shared_ptr<TAVURL>& source,
                                               const std::shared_ptr<CommunicationMode>& mode,
                                               const std::shared_ptr<CommunicationOptions>& options,
                                               const std::weak_ptr<SenderListener>& listener, const QString& proxy);

    // Opens or extends the stream for each destination in order; the last non-zero status, else 0.
    int addDestinations(const QList<std::shared_ptr<TAVURL>>& destinations,
                        const std::shared_ptr<CommunicationOptions>& options) override;
    int openNewSenderConnectionFrom(const std::shared_ptr<TAVURL>& from, const std::shared_ptr<TAVURL>& to,
                                    const QString& forcedProxy, const std::shared_ptr<CommunicationMode>& mode,
                                    const std::shared_ptr<CommunicationOptions>& options);
    // Ends every stream connection; the lists are kept.
    int stopSender() override;
    // The proxy may have lost the streams (the receiving side lost it): each is started anew before
    // its next upload.
    virtual void streamsMayBeLost();
    // The proxy is back: each stream it may have lost is started anew now, on the calling thread
    // (blocking it); the last non-zero status, else 0.
    virtual int renewStreams();
    // The message encoded once, to the first plug-in of every stream connection.
    int sendNetworkMessage(const std::shared_ptr<NetworkMessage>& message);
    using TavSender::sendData;

    std::shared_ptr<CommunicationMode> connectionMode() const { return connectionMode_; }
    QList<std::shared_ptr<TavConnection>> connections() const;
    QList<std::shared_ptr<PluginInterface>> connInterfaces() const;
    QString forcedProxy() const { return forcedProxy_; }

protected:
    TavStSender(const std::shared_ptr<CommunicationMode>& mode, const QString& proxy);
    // A stream proxy plug-in for the first digit 3 of the mode that starts; the others are ignored.
    int startSendertToDestinations(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                   const std::shared_ptr<CommunicationOptions>& options) override;
    // The same; *added takes what adding the destinations to the started stream answered.
    int startSendertToDestinations(const QList<std::shared_ptr<ResolvInfo>>& destinations,
                                   const std::shared_ptr<CommunicationOptions>& options, int* added);
    // The binary form.
    std::shared_ptr<NetworkMessage> createMessage() override;

private:
    const std::shared_ptr<CommunicationMode> connectionMode_;
    const QString forcedProxy_;
    mutable std::mutex listsMutex_;
    QList<std::shared_ptr<TavConnection>> connections_;
    QList<std::shared_ptr<PluginInterface>> connInterfaces_;
};

} // namespace tavmesh
