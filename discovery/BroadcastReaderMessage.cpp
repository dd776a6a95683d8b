/*
 * Keeps the three texts of a message behind one mutex, so that one thread can change them while
 * another reads. Each accessor locks for its own call only, so two getters in a row may return
 * texts from different moments.
 */
#include "discovery/BroadcastReaderMessage.h"

namespace tavmesh {

BroadcastReaderMessage::BroadcastReaderMessage(const QString& messageXML, const QString& messageID,
                                               const QString& destination)
    : messageXML_(messageXML), messageID_(messageID), destination_(destination) {}

QString BroadcastReaderMessage::messageXML() const {
    // The result is copied before the guard unlocks, so the caller holds a string of its own.
    std::lock_guard lock(mutex_);
    return messageXML_;
}

void BroadcastReaderMessage::setMessageXML(const QString& messageXML) {
    std::lock_guard lock(mutex_);
    messageXML_ = messageXML;
}

QString BroadcastReaderMessage::messageID() const {
    std::lock_guard lock(mutex_);
    return messageID_;
}

void BroadcastReaderMessage::setMessageID(const QString& messageID) {
    std::lock_guard lock(mutex_);
    messageID_ = messageID;
}

QString BroadcastReaderMessage::destination() const {
    std::lock_guard lock(mutex_);
    return destination_;
}

void BroadcastReaderMessage::setDestination(const QString& destination) {
    std::lock_guard lock(mutex_);
    destination_ = destination;
}

} // namespace tavmesh
