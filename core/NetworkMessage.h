#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariantList>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh {

// Message types shared by the whole system.
inline constexpr auto kMsgTypeRequest = "MsgTypeRequest";
inline constexpr auto kMsgTypeResponse = "MsgTypeResponse";
inline constexpr auto kMsgTypeException = "MsgTypeException";

// One message of an exchange with a server or a peer: five header texts and an ordered list of
// parameters, each a value with an optional key. The record knows no encoding: its subclasses
// (NetworkMessageXml, NetworkMessageBin) add values of their kind and turn the message into bytes.
// Every accessor is safe to call from any thread; a message is shared as std::shared_ptr.
class NetworkMessage {
public:
    using Key = std::optional<QString>;
    // getIndex() when no parameter has the key: larger than any position.
    static constexpr qsizetype kNotFound = std::numeric_limits<qsizetype>::max();

    NetworkMessage() = default;
    // A null text stands for an absent argument and becomes the empty text. Note the order:
    // operation before type.
    NetworkMessage(const QString& id, const QString& operation, const QString& type, const QString& senderID,
                   const QString& destinationID = QString());
    virtual ~NetworkMessage() = default;
    NetworkMessage(const NetworkMessage&) = delete;
    NetworkMessage& operator=(const NetworkMessage&) = delete;

    // The record has no encoding: it decodes nothing.
    static std::shared_ptr<NetworkMessage> create(const QByteArray& data);
    // An empty message of the same class, so a reply is read in the form of its request.
    virtual std::shared_ptr<NetworkMessage> makeEmpty() const;

    void clear();
    // Position of the first parameter with this key; kNotFound for an absent (null) key.
    qsizetype getIndex(const QString& key) const;
    std::optional<QString> getPayloadWithKey(const QString& key) const;
    std::optional<QByteArray> getPayloadRawWithKey(const QString& key) const;
    qsizetype getParameterCount() const;
    // Six lines for logs; note that it prints the values.
    QString description() const;

    // Operations of the encodings; here they do nothing. A null key is a value without key; the add
    // operations answer the value's position, or -1.
    virtual qsizetype addPayload(const QString& value, const QString& key);
    virtual qsizetype addPayloadRaw(const std::optional<QByteArray>& bytes, const QString& key);
    qsizetype addPayload(const QString& value) { return addPayload(value, QString()); }
    qsizetype addPayloadRaw(const std::optional<QByteArray>& bytes) {
        return addPayloadRaw(bytes, QString());
    }
    virtual std::optional<QString> getPayloadWithIndex(qsizetype index) const;
    virtual std::optional<QByteArray> getPayloadRawWithIndex(qsizetype index) const;
    // The text at the index as UTF-8; the XML form hands over a large text without converting it.
    virtual std::optional<QByteArray> getPayloadUtf8WithIndex(qsizetype index) const;
    std::optional<QByteArray> getPayloadUtf8WithKey(const QString& key) const;
    // Empty bytes when the message has no encoding or cannot be encoded (an encoded message is never empty).
    virtual QByteArray encode() const;
    virtual bool decode(const QByteArray& data);
    virtual std::optional<QString> getString() const;

    QString msgID() const;
    void setMsgID(const QString& id);
    QString msgType() const;
    void setMsgType(const QString& type);
    QString msgOperation() const;
    void setMsgOperation(const QString& operation);
    QString senderId() const;
    void setSenderId(const QString& senderId);
    QString destinationId() const;
    void setDestinationId(const QString& destinationId);
    // Values (texts or bytes, by encoding) and their keys, parallel lists.
    QVariantList messageParameters() const;
    QList<Key> messageKeyIndex() const;
    // Both lists at once, so that they keep the same length: false, and nothing changed, otherwise.
    bool setParameters(const QVariantList& values, const QList<Key>& keys);

protected:
    // The five header texts and the parameters as kept, seen in place.
    struct FieldsView {
        const QString& id;
        const QString& type;
        const QString& operation;
        const QString& senderId;
        const QString& destinationId;
        const QList<Key>& keys;
        const QVariantList& values;
    };
    // Calls visit(FieldsView) under the fields' lock, which is a leaf: visit must not call the
    // message's accessors (nor log, to keep the lock short).
    template <class Visit> decltype(auto) withFields(Visit&& visit) const {
        std::lock_guard lock(mutex_);
        return visit(FieldsView{msgID_, msgType_, msgOperation_, senderId_, destinationId_, messageKeyIndex_,
                                messageParameters_});
    }
    // Id, type, operation, sender id and destination id, in that order.
    using Header = std::array<QString, 5>;
    // A decoder's results stored at once: the header (when given) and the parameters appended to
    // those held, without looking for their keys; keys and values of the same length.
    void storeDecoded(const Header* header, const QList<Key>& keys, const QVariantList& values);

    // Replaces the value at the first position of lookupKey when it is there, else appends
    // (storedKey, value); answers the position.
    qsizetype storeParameter(const QString& lookupKey, const Key& storedKey, const QVariant& value);
    // Appends without looking for the key (a decoder reading a peer's list as it is).
    void appendParameter(const Key& key, const QVariant& value);
    std::optional<QVariant> parameterAt(qsizetype index) const;
    // The values as kept, which an encoding may keep in another form than the one it hands out.
    QVariantList storedParameters() const;
    // The value a caller sees of one that is kept; the record keeps them as they are seen.
    virtual QVariant publicValue(const QVariant& stored) const { return stored; }

private:
    qsizetype indexLocked(const QString& key) const;
    void noteKeyLocked(const QString& key, qsizetype position);
    void rebuildFirstPositionsLocked();
    void appendLocked(const Key& key, const QVariant& value);
    static QString present(const QString& text) { return text.isNull() ? QStringLiteral("") : text; }

    // Up to this many parameters a key is looked for from the start: the usual message has a few,
    // and a hash of them would cost more than the search.
    static constexpr qsizetype kLinearLookup = 16;

    mutable std::mutex mutex_;
    QString msgID_ = QStringLiteral("");
    QString msgType_ = QStringLiteral("");
    QString msgOperation_ = QStringLiteral("");
    QString senderId_ = QStringLiteral("");
    QString destinationId_ = QStringLiteral("");
    QVariantList messageParameters_;
    QList<Key> messageKeyIndex_;
    // First position of each key once there are more than kLinearLookup parameters, so that reading
    // a peer's long list of keyed values stays linear.
    QHash<QString, qsizetype> firstPositions_;
    bool indexed_ = false;
};

} // namespace tavmesh
