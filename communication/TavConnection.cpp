/*
 * Keeps the state of one endpoint behind a single mutex and hands out snapshots of it. Setters for
 * modes, options, addresses and the naming record store a copy of their argument, while the
 * getters return the stored object itself, so a change made through a returned pointer is a change
 * to the record. The plug-in list and the destination map are returned by value, so callers can
 * walk them without the lock while other threads add or remove entries.
 */
#include "communication/TavConnection.h"

#include "communication/PluginInterface.h"

#include <atomic>

namespace tavmesh {

namespace {

// Atomic because records may be made on several threads. fetch_add returns the value before the
// step, so the numbers run 1, 2, 3; copying record 1 uses up number 2 although the copy then
// carries 1, and the next new record gets 3.
std::atomic<int> connectionCounter{1};

// Null stays null, so a setter that is given null clears its field.
template <class T> std::shared_ptr<T> copyOf(const std::shared_ptr<T>& value) {
    return value ? value->copy() : nullptr;
}

} // namespace

TavConnection::TavConnection()
    : connectionID_(connectionCounter.fetch_add(1)), actualCommMode_(CommunicationMode::create(0)),
      preferredCommMode_(CommunicationMode::create(0)) {}

std::shared_ptr<TavConnection> TavConnection::copy() const {
    // Made before the lock is taken; no other thread can know it yet, so its fields are written
    // without its own mutex.
    auto made = std::make_shared<TavConnection>();
    std::lock_guard lock(mutex_);
    made->connectionID_ = connectionID_;
    made->actualCommMode_ = copyOf(actualCommMode_);
    made->preferredCommMode_ = copyOf(preferredCommMode_);
    made->options_ = copyOf(options_);
    made->commRole_ = commRole_;
    made->commFlow_ = commFlow_;
    // The address, the destinations and the plug-ins are shared with the original, unlike the
    // modes, options and naming record. The containers are separate, but terminating a plug-in
    // through one record ends it for the other as well.
    made->sourceID_ = sourceID_;
    made->destinationsIDs_ = destinationsIDs_;
    made->pluginInterfaces_ = pluginInterfaces_;
    made->senderListener_ = senderListener_;
    made->receiverListener_ = receiverListener_;
    made->resolvInfo_ = copyOf(resolvInfo_);
    return made;
}

int TavConnection::connectionID() const {
    std::lock_guard lock(mutex_);
    return connectionID_;
}

void TavConnection::setConnectionID(int connectionID) {
    std::lock_guard lock(mutex_);
    connectionID_ = connectionID;
}

std::shared_ptr<CommunicationMode> TavConnection::actualCommMode() const {
    std::lock_guard lock(mutex_);
    return actualCommMode_;
}

void TavConnection::setActualCommMode(const std::shared_ptr<CommunicationMode>& mode) {
    // Copied before locking, so that the argument's own code does not run under the record's
    // mutex; the other copying setters keep the same order.
    auto copied = copyOf(mode);
    std::lock_guard lock(mutex_);
    actualCommMode_ = copied;
}

std::shared_ptr<CommunicationMode> TavConnection::preferredCommMode() const {
    std::lock_guard lock(mutex_);
    return preferredCommMode_;
}

void TavConnection::setPreferredCommMode(const std::shared_ptr<CommunicationMode>& mode) {
    auto copied = copyOf(mode);
    std::lock_guard lock(mutex_);
    preferredCommMode_ = copied;
}

std::shared_ptr<CommunicationOptions> TavConnection::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

void TavConnection::setOptions(const std::shared_ptr<CommunicationOptions>& options) {
    auto copied = copyOf(options);
    std::lock_guard lock(mutex_);
    options_ = copied;
}

int TavConnection::commRole() const {
    std::lock_guard lock(mutex_);
    return commRole_;
}

void TavConnection::setCommRole(int role) {
    std::lock_guard lock(mutex_);
    commRole_ = role;
}

int TavConnection::commFlow() const {
    std::lock_guard lock(mutex_);
    return commFlow_;
}

void TavConnection::setCommFlow(int flow) {
    std::lock_guard lock(mutex_);
    commFlow_ = flow;
}

std::shared_ptr<TAVURL> TavConnection::sourceID() const {
    std::lock_guard lock(mutex_);
    return sourceID_;
}

void TavConnection::setSourceID(const std::shared_ptr<TAVURL>& sourceID) {
    auto copied = copyOf(sourceID);
    std::lock_guard lock(mutex_);
    sourceID_ = copied;
}

QMap<QString, std::shared_ptr<ResolvInfo>> TavConnection::destinationsIDs() const {
    std::lock_guard lock(mutex_);
    return destinationsIDs_;
}

QList<std::shared_ptr<PluginInterface>> TavConnection::pluginInterfaces() const {
    std::lock_guard lock(mutex_);
    return pluginInterfaces_;
}

std::weak_ptr<SenderListener> TavConnection::senderListener() const {
    std::lock_guard lock(mutex_);
    return senderListener_;
}

void TavConnection::setSenderListener(const std::weak_ptr<SenderListener>& listener) {
    std::lock_guard lock(mutex_);
    senderListener_ = listener;
}

std::weak_ptr<ReceiverListener> TavConnection::receiverListener() const {
    std::lock_guard lock(mutex_);
    return receiverListener_;
}

void TavConnection::setReceiverListener(const std::weak_ptr<ReceiverListener>& listener) {
    std::lock_guard lock(mutex_);
    receiverListener_ = listener;
}

std::shared_ptr<ResolvInfo> TavConnection::resolvInfo() const {
    std::lock_guard lock(mutex_);
    return resolvInfo_;
}

void TavConnection::setResolvInfo(const std::shared_ptr<ResolvInfo>& info) {
    auto copied = copyOf(info);
    std::lock_guard lock(mutex_);
    resolvInfo_ = copied;
}

void TavConnection::addPluginInterface(const std::shared_ptr<PluginInterface>& plugin) {
    if (!plugin) {
        return;
    }
    std::lock_guard lock(mutex_);
    pluginInterfaces_.append(plugin);
}

// Matches by object identity and removes the first match only; false means the plug-in was not in
// the list.
bool TavConnection::removePluginInterface(const PluginInterface* plugin) {
    std::lock_guard lock(mutex_);
    for (qsizetype i = 0; i < pluginInterfaces_.size(); ++i) {
        if (pluginInterfaces_[i].get() == plugin) {
            pluginInterfaces_.removeAt(i);
            return true;
        }
    }
    return false;
}

int TavConnection::getNumberOfPluginInterfaces() const {
    std::lock_guard lock(mutex_);
    return int(pluginInterfaces_.size());
}

// The list is not emptied here. The snapshot's shared pointers keep each plug-in alive until the
// loop ends, even if a report removes it from the record meanwhile.
void TavConnection::terminate() {
    // A snapshot: a plug-in's terminate may report back into its endpoint, which changes the list.
    for (const auto& plugin : pluginInterfaces()) {
        plugin->terminate();
    }
}

void TavConnection::addDestination(const std::shared_ptr<ResolvInfo>& destination) {
    if (!destination) {
        return;
    }
    const QString key = destination->tavurlStr();
    std::lock_guard lock(mutex_);
    // The role starts as 0, so setCommRole(kRoleSending) has to come before the first destination,
    // or the destination is silently dropped.
    if (commRole_ == kRoleSending && !destinationsIDs_.contains(key)) {
        destinationsIDs_.insert(key, destination);
    }
}

void TavConnection::removeDestination(const std::shared_ptr<ResolvInfo>& destination) {
    if (!destination) {
        return;
    }
    const QString key = destination->tavurlStr();
    std::lock_guard lock(mutex_);
    if (commRole_ == kRoleSending) {
        destinationsIDs_.remove(key);
    }
}

std::shared_ptr<ResolvInfo> TavConnection::getDestination(const QString& address) const {
    std::lock_guard lock(mutex_);
    // An unknown address gives a null pointer.
    return destinationsIDs_.value(address);
}

QString TavConnection::description() const {
    std::lock_guard lock(mutex_);
    const QString source = sourceID_ ? sourceID_->description() : QString();
    QString text = QStringLiteral("");
    for (auto it = destinationsIDs_.cbegin(); it != destinationsIDs_.cend(); ++it) {
        // The number is filled in first and both addresses in one call, so a "%3" inside the
        // source text is not taken for a placeholder. Number 7, source "a" and key "b" give
        // "7:a->b" and a line break; a record without destinations gives an empty string.
        text += QStringLiteral("%1:%2->%3\n").arg(connectionID_).arg(source, it.key());
    }
    return text;
}

} // namespace tavmesh
