#pragma once

#include "core/NetworkMessageXml.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavmesh::test {

// A device on the local network, for tests: raw POSIX sockets and a fragmenter of its own, on
// 127.255.255.255 and a port the test chose. It records every whole message it hears from others
// and answers "Discover" requests with the descriptions it is given.
class LanPeer {
public:
    static constexpr const char* kBroadcast = "127.255.255.255";

    // A UDP port that nothing on this machine uses right now.
    static quint16 freePort();

    LanPeer(quint16 port, const QString& senderId);
    ~LanPeer();
    LanPeer(const LanPeer&) = delete;
    LanPeer& operator=(const LanPeer&) = delete;

    // "ResDescr" texts sent back to every "Discover" request (none: no answer).
    void answerWith(const QStringList& descriptions);
    // Cuts the message's XML text into datagrams of its own and sends them.
    void send(const NetworkMessageXml& message, const QString& host = QString::fromLatin1(kBroadcast));
    void sendDatagram(const QByteArray& datagram, const QString& host = QString::fromLatin1(kBroadcast));

    QList<std::shared_ptr<NetworkMessageXml>> heard();
    // The first message heard with that operation and type, waiting up to the time-out.
    std::shared_ptr<NetworkMessageXml> waitFor(const QString& operation, const QString& type,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

    static QList<QByteArray> cut(const QByteArray& bytes, qint32 messageId);

private:
    void run();
    void take(const QByteArray& datagram, const QString& source);
    void handle(const std::shared_ptr<NetworkMessageXml>& message);

    const quint16 port_;
    const QString senderId_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<qint32> nextId_{1000};
    std::mutex mutex_;
    QStringList answers_;
    QList<std::shared_ptr<NetworkMessageXml>> heard_;
    // (source, id, count) -> fragments by number.
    QHash<QString, QMap<qint32, QByteArray>> pending_;
    std::thread thread_;
};

} // namespace tavmesh::test
