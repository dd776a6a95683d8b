#pragma once

#include <QString>
#include <mutex>

namespace tavmesh {

// One message for the broadcast reader to send: its XML text, the id its send status is reported
// under, and a dotted IPv4 destination (null: every broadcast address of the device). Accessors are
// atomic.
class BroadcastReaderMessage {
public:
    BroadcastReaderMessage() = default;
    BroadcastReaderMessage(const QString& messageXML, const QString& messageID,
                           const QString& destination = QString());
    BroadcastReaderMessage(const BroadcastReaderMessage&) = delete;
    BroadcastReaderMessage& operator=(const BroadcastReaderMessage&) = delete;

    QString messageXML() const;
    void setMessageXML(const QString& messageXML);
    QString messageID() const;
    void setMessageID(const QString& messageID);
    QString destination() const;
    void setDestination(const QString& destination);

private:
    mutable std::mutex mutex_;
    QString messageXML_;
    QString messageID_;
    QString destination_;
};

} // namespace tavmesh
