#pragma once

#include "core/NetworkMessageXml.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace tavmesh {

// The file-exchange protocol: every request and reply as the XML text (UTF-8) of a NetworkMessageXml
// with empty sender and destination ids and parameters without keys. Requests are of type
// "MsgTypeRequest", replies of type "MsgTypeResponse" and of the operation of their request.
//
//   offer          "0"               "TransferRequest"  file name, size, modification time[, metadata XML]
//   acceptance     "0"               "TransferRequest"  "accept", session id, first block wanted
//   refusal        "0"               "TransferRequest"  "refuse"
//   block          "<session>-<n>"   "ExchangeData"     session id, n, the block's bytes in Base64
//   block taken    "0"               "ExchangeData"     session id, n, "ok"
//   block rejected "0"               "ExchangeData"     session id, the receiver's last block, "error"
//   finish         "<total>"         "TransferFinish"   session id, total blocks
//   finish reply   "0"               "TransferFinish"   session id, "ok" or "error"
//   cancellation   "<session>"       "CancelTransfer"   session id
//   cancel reply   "0"               "CancelTransfer"   session id, "ok" or "error"
//
// Numbers are decimal texts. Pure code over bytes: no state, any thread.
class ExchangeMessages {
public:
    static constexpr auto kTransferRequest = "TransferRequest";
    static constexpr auto kExchangeData = "ExchangeData";
    static constexpr auto kTransferFinish = "TransferFinish";
    static constexpr auto kCancelTransfer = "CancelTransfer";
    static constexpr auto kAccept = "accept";
    static constexpr auto kRefuse = "refuse";
    static constexpr auto kOk = "ok";
    static constexpr auto kError = "error";

    // A null metadata text sends none.
    static QByteArray offer(const QString& fileName, qint64 size, qint32 modificationDate,
                            const QString& metadataXml = QString());
    static QByteArray acceptance(const QString& sessionID, qint32 firstBlock);
    static QByteArray refusal();
    static QByteArray block(const QString& sessionID, qint32 block, const QByteArray& bytes);
    static QByteArray blockTaken(const QString& sessionID, qint32 block);
    static QByteArray blockRejected(const QString& sessionID, qint32 lastBlock);
    static QByteArray finish(const QString& sessionID, qint32 totalBlocks);
    static QByteArray finishReply(const QString& sessionID, bool ok);
    static QByteArray cancellation(const QString& sessionID);
    static QByteArray cancellationReply(const QString& sessionID, bool ok);

    // The message of the bytes; nothing when they are not one.
    static std::shared_ptr<NetworkMessageXml> read(const QByteArray& data);
    // Parameter n, counted from 1; a null text when the message has fewer.
    static QString parameter(const NetworkMessage& message, int n);
    // The leading decimal number of a text (blanks, then an optional sign, then digits), 0 when it
    // begins with none; out-of-range numbers stop at the limits of the type.
    static qint64 leadingInt64(const QString& text);
    static qint32 leadingInt32(const QString& text);
};

} // namespace tavmesh
