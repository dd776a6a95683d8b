/*
 * Keeps a message's header texts and parameters under one mutex and finds parameters by key.
 * Values and keys sit in two lists that must stay the same length, since a position found in one
 * is used in the other. Short lists are searched from the start; longer ones through a hash of
 * first positions, which each change of the lists must keep in step. Methods ending in Locked
 * expect the caller to hold the mutex, which is not recursive. The payload and encoding methods
 * are neutral defaults for subclasses to override.
 */
#include "core/NetworkMessage.h"

#include <QStringList>

namespace tavmesh {

namespace {

// Printed form of one value for description(): texts as they are, bytes in hexadecimal.
QString printedValue(const QVariant& value) {
    // The bytes 0x01 0xAB print as <01ab>.
    if (value.typeId() == QMetaType::QByteArray) {
        return QLatin1Char('<') + QString::fromLatin1(value.toByteArray().toHex()) + QLatin1Char('>');
    }
    return value.toString();
}

} // namespace

NetworkMessage::NetworkMessage(const QString& id, const QString& operation, const QString& type,
                               const QString& senderID, const QString& destinationID)
    : msgID_(present(id)), msgType_(present(type)), msgOperation_(present(operation)),
      senderId_(present(senderID)), destinationId_(present(destinationID)) {}

std::shared_ptr<NetworkMessage> NetworkMessage::create(const QByteArray&) {
    return nullptr;
}

// Makes the base class whatever the object is, so a subclass must override it to get its own kind
// back.
std::shared_ptr<NetworkMessage> NetworkMessage::makeEmpty() const {
    return std::make_shared<NetworkMessage>();
}

void NetworkMessage::clear() {
    std::lock_guard lock(mutex_);
    messageParameters_.clear();
    messageKeyIndex_.clear();
    firstPositions_.clear();
    // Returns lookups to the linear search until the list grows long again.
    indexed_ = false;
    msgID_ = msgType_ = msgOperation_ = senderId_ = destinationId_ = QStringLiteral("");
}

qsizetype NetworkMessage::indexLocked(const QString& key) const {
    // Needed because Qt compares a null text equal to an empty one: without this test an absent
    // key would match a parameter stored under "".
    if (key.isNull()) {
        return kNotFound;
    }
    // The hash is trusted alone here, with no fallback to the list, so a key missing from it
    // counts as absent.
    if (indexed_) {
        return firstPositions_.value(key, kNotFound);
    }
    for (qsizetype i = 0; i < messageKeyIndex_.size(); ++i) {
        const Key& k = messageKeyIndex_.at(i);
        if (k.has_value() && *k == key) {
            return i;
        }
    }
    return kNotFound;
}

void NetworkMessage::noteKeyLocked(const QString& key, qsizetype position) {
    // A key repeated in a peer's list is found at its first position, as a search from the start finds it.
    if (!firstPositions_.contains(key)) {
        firstPositions_.insert(key, position);
    }
}

void NetworkMessage::rebuildFirstPositionsLocked() {
    firstPositions_.clear();
    // With 16 parameters the hash stays empty and unused; with 17 it is filled.
    indexed_ = messageKeyIndex_.size() > kLinearLookup;
    if (!indexed_) {
        return;
    }
    for (qsizetype i = 0; i < messageKeyIndex_.size(); ++i) {
        const Key& k = messageKeyIndex_.at(i);
        // A value without a key gets no entry and can be reached only by its position.
        if (k.has_value()) {
            noteKeyLocked(*k, i);
        }
    }
}

// Both lists grow together before the index is touched, because the position noted is taken from
// the new size.
void NetworkMessage::appendLocked(const Key& key, const QVariant& value) {
    messageKeyIndex_.append(key);
    messageParameters_.append(value);
    if (indexed_) {
        if (key.has_value()) {
            noteKeyLocked(*key, messageKeyIndex_.size() - 1);
        }
    } else if (messageKeyIndex_.size() > kLinearLookup) {
        // Reached when the 17th parameter arrives: the rebuild covers all 17, the new one
        // included, so it is not noted separately. The 18th then takes the branch above and is
        // noted at position 17.
        rebuildFirstPositionsLocked();
    }
}

qsizetype NetworkMessage::getIndex(const QString& key) const {
    std::lock_guard lock(mutex_);
    return indexLocked(key);
}

std::optional<QString> NetworkMessage::getPayloadWithKey(const QString& key) const {
    // getIndex() has released the mutex by the time the virtual call below is made, so an override
    // may use locking helpers such as parameterAt() without deadlock.
    const qsizetype index = getIndex(key);
    if (index == kNotFound) {
        return std::nullopt;
    }
    return getPayloadWithIndex(index);
}

std::optional<QByteArray> NetworkMessage::getPayloadRawWithKey(const QString& key) const {
    const qsizetype index = getIndex(key);
    if (index == kNotFound) {
        return std::nullopt;
    }
    return getPayloadRawWithIndex(index);
}

qsizetype NetworkMessage::getParameterCount() const {
    std::lock_guard lock(mutex_);
    return messageKeyIndex_.size();
}

QString NetworkMessage::description() const {
    std::lock_guard lock(mutex_);
    QStringList values;
    values.reserve(messageParameters_.size());
    for (const QVariant& v : messageParameters_) {
        // publicValue() is virtual and runs under the mutex here, as in messageParameters(), so an
        // override must not call the message's locking accessors.
        values.append(printedValue(publicValue(v)));
    }
    // One arg() call with all the texts replaces the markers in a single pass, so a value that
    // itself contains "%1" is printed as it is.
    return QStringLiteral("MsgId=%1\nMsgType=%2\nMsgOperation=%3\nSenderId=%4\nDestId=%5\nMsgParam=(%6)\n")
        .arg(msgID_, msgType_, msgOperation_, senderId_, destinationId_, values.join(QStringLiteral(", ")));
}

qsizetype NetworkMessage::addPayload(const QString&, const QString&) {
    return -1;
}

qsizetype NetworkMessage::addPayloadRaw(const std::optional<QByteArray>&, const QString&) {
    return -1;
}

std::optional<QString> NetworkMessage::getPayloadWithIndex(qsizetype) const {
    return std::nullopt;
}

std::optional<QByteArray> NetworkMessage::getPayloadRawWithIndex(qsizetype) const {
    return std::nullopt;
}

// Goes through the virtual text getter, so a subclass that overrides only that one gets UTF-8 as
// well. An empty text gives empty bytes, not nothing.
std::optional<QByteArray> NetworkMessage::getPayloadUtf8WithIndex(qsizetype index) const {
    const auto text = getPayloadWithIndex(index);
    if (!text) {
        return std::nullopt;
    }
    return text->toUtf8();
}

std::optional<QByteArray> NetworkMessage::getPayloadUtf8WithKey(const QString& key) const {
    const qsizetype index = getIndex(key);
    if (index == kNotFound) {
        return std::nullopt;
    }
    return getPayloadUtf8WithIndex(index);
}

QByteArray NetworkMessage::encode() const {
    return {};
}

bool NetworkMessage::decode(const QByteArray&) {
    return false;
}

std::optional<QString> NetworkMessage::getString() const {
    return std::nullopt;
}

QString NetworkMessage::msgID() const {
    std::lock_guard lock(mutex_);
    return msgID_;
}

void NetworkMessage::setMsgID(const QString& id) {
    std::lock_guard lock(mutex_);
    msgID_ = present(id);
}

QString NetworkMessage::msgType() const {
    std::lock_guard lock(mutex_);
    return msgType_;
}

void NetworkMessage::setMsgType(const QString& type) {
    std::lock_guard lock(mutex_);
    msgType_ = present(type);
}

QString NetworkMessage::msgOperation() const {
    std::lock_guard lock(mutex_);
    return msgOperation_;
}

void NetworkMessage::setMsgOperation(const QString& operation) {
    std::lock_guard lock(mutex_);
    msgOperation_ = present(operation);
}

QString NetworkMessage::senderId() const {
    std::lock_guard lock(mutex_);
    return senderId_;
}

void NetworkMessage::setSenderId(const QString& senderId) {
    std::lock_guard lock(mutex_);
    senderId_ = present(senderId);
}

QString NetworkMessage::destinationId() const {
    std::lock_guard lock(mutex_);
    return destinationId_;
}

void NetworkMessage::setDestinationId(const QString& destinationId) {
    std::lock_guard lock(mutex_);
    destinationId_ = present(destinationId);
}

QVariantList NetworkMessage::messageParameters() const {
    std::lock_guard lock(mutex_);
    QVariantList values;
    values.reserve(messageParameters_.size());
    for (const QVariant& v : messageParameters_) {
        values.append(publicValue(v));
    }
    return values;
}

QVariantList NetworkMessage::storedParameters() const {
    std::lock_guard lock(mutex_);
    return messageParameters_;
}

QList<NetworkMessage::Key> NetworkMessage::messageKeyIndex() const {
    std::lock_guard lock(mutex_);
    return messageKeyIndex_;
}

bool NetworkMessage::setParameters(const QVariantList& values, const QList<Key>& keys) {
    // Only the arguments are compared, so no lock is needed yet.
    if (values.size() != keys.size()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    messageParameters_ = values;
    messageKeyIndex_ = keys;
    rebuildFirstPositionsLocked();
    return true;
}

// Search and change happen under one lock, so two threads storing the same new key cannot both
// append it. On a replacement the key already in the list stays and storedKey is ignored. A null
// lookupKey matches nothing, so it appends each time.
qsizetype NetworkMessage::storeParameter(const QString& lookupKey, const Key& storedKey,
                                         const QVariant& value) {
    std::lock_guard lock(mutex_);
    const qsizetype index = indexLocked(lookupKey);
    if (index != kNotFound) {
        messageParameters_[index] = value;
        return index;
    }
    appendLocked(storedKey, value);
    return messageKeyIndex_.size() - 1;
}

void NetworkMessage::appendParameter(const Key& key, const QVariant& value) {
    std::lock_guard lock(mutex_);
    appendLocked(key, value);
}

// Header and parameters change under a single lock, so no reader sees the new header with the old
// parameters. A null header leaves the five texts as they were.
void NetworkMessage::storeDecoded(const Header* header, const QList<Key>& keys, const QVariantList& values) {
    std::lock_guard lock(mutex_);
    if (header) {
        msgID_ = present((*header)[0]);
        msgType_ = present((*header)[1]);
        msgOperation_ = present((*header)[2]);
        senderId_ = present((*header)[3]);
        destinationId_ = present((*header)[4]);
    }
    // An empty message takes the lists whole and builds the index once, instead of growing entry
    // by entry.
    if (messageKeyIndex_.isEmpty()) {
        messageKeyIndex_ = keys;
        messageParameters_ = values;
        rebuildFirstPositionsLocked();
        return;
    }
    // With 3 parameters held, 2 decoded ones land at positions 3 and 4. If a decoded key repeats a
    // held one, lookups still find the held one, because the first position wins.
    for (qsizetype i = 0; i < keys.size(); ++i) {
        appendLocked(keys.at(i), values.at(i));
    }
}

std::optional<QVariant> NetworkMessage::parameterAt(qsizetype index) const {
    std::lock_guard lock(mutex_);
    // Also turns away kNotFound, which is larger than any list size, so the result of a failed
    // getIndex() can be passed in.
    if (index < 0 || index >= messageParameters_.size()) {
        return std::nullopt;
    }
    return messageParameters_.at(index);
}

} // namespace tavmesh
