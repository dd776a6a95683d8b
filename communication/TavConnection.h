#pragma once

#include "communication/CommunicationOptions.h"
#include "core/CommunicationMode.h"
#include "core/TAVURL.h"
#include "discovery/ResolvInfo.h"

#include <QList>
#include <QMap>
#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh {

class PluginInterface;
class ReceiverListener;
class SenderListener;

// The connection record of one endpoint: its own address, its modes, the plug-ins that started for
// it and, on the sending side, the destinations those plug-ins took on. Each record has a number
// unique in the process, the key by which a shared reply receiver finds the sender that asked.
//
// Threads: every accessor is atomic (one mutex per record, a leaf: never held while a plug-in runs).
// Object-valued properties keep a copy of what they are given, except the two listeners, which are
// held without being owned (and never set).
class TavConnection {
public:
    static constexpr int kRoleReceiving = 1; // receivers and reply senders
    static constexpr int kRoleSending = 2;   // senders and streaming senders
    static constexpr int kFlowReceiver = 0;
    static constexpr int kFlowSender = 1;
    static constexpr int kFlowReplyOrStream = 2;

    // Takes the next number of the process-wide counter (the first record of the process has 1).
    TavConnection();
    TavConnection(const TavConnection&) = delete;
    TavConnection& operator=(const TavConnection&) = delete;

    // A new record (which draws a number of its own) whose fields, the number included, are then all
    // set from this one.
    std::shared_ptr<TavConnection> copy() const;

    int connectionID() const;
    void setConnectionID(int connectionID);
    std::shared_ptr<CommunicationMode> actualCommMode() const;
    void setActualCommMode(const std::shared_ptr<CommunicationMode>& mode);
    std::shared_ptr<CommunicationMode> preferredCommMode() const;
    void setPreferredCommMode(const std::shared_ptr<CommunicationMode>& mode);
    std::shared_ptr<CommunicationOptions> options() const;
    void setOptions(const std::shared_ptr<CommunicationOptions>& options);
    int commRole() const;
    void setCommRole(int role);
    int commFlow() const;
    void setCommFlow(int flow);
    std::shared_ptr<TAVURL> sourceID() const;
    void setSourceID(const std::shared_ptr<TAVURL>& sourceID);
    QMap<QString, std::shared_ptr<ResolvInfo>> destinationsIDs() const;
    QList<std::shared_ptr<PluginInterface>> pluginInterfaces() const;
    std::weak_ptr<SenderListener> senderListener() const;
    void setSenderListener(const std::weak_ptr<SenderListener>& listener);
    std::weak_ptr<ReceiverListener> receiverListener() const;
    void setReceiverListener(const std::weak_ptr<ReceiverListener>& listener);
    // Receivers only: the address record registered with naming (the stored copy itself, so that
    // the receiver can set its port).
    std::shared_ptr<ResolvInfo> resolvInfo() const;
    void setResolvInfo(const std::shared_ptr<ResolvInfo>& info);

    void addPluginInterface(const std::shared_ptr<PluginInterface>& plugin);
    bool removePluginInterface(const PluginInterface* plugin);
    int getNumberOfPluginInterfaces() const;
    // terminate on every plug-in, in list order; their results are not used.
    void terminate();

    // Sending role only: stored under its address text unless one is there already.
    void addDestination(const std::shared_ptr<ResolvInfo>& destination);
    // Sending role only.
    void removeDestination(const std::shared_ptr<ResolvInfo>& destination);
    std::shared_ptr<ResolvInfo> getDestination(const QString& address) const;

    // "%d:%@->%@" (number, own address, destination) and a line break per destination.
    QString description() const;

private:
    mutable std::mutex mutex_;
    int connectionID_;
    std::shared_ptr<CommunicationMode> actualCommMode_;
    std::shared_ptr<CommunicationMode> preferredCommMode_;
    std::shared_ptr<CommunicationOptions> options_;
    int commRole_ = 0;
    int commFlow_ = 0;
    std::shared_ptr<TAVURL> sourceID_;
    QMap<QString, std::shared_ptr<ResolvInfo>> destinationsIDs_;
    QList<std::shared_ptr<PluginInterface>> pluginInterfaces_;
    std::weak_ptr<SenderListener> senderListener_;
    std::weak_ptr<ReceiverListener> receiverListener_;
    std::shared_ptr<ResolvInfo> resolvInfo_;
};

} // namespace tavmesh
