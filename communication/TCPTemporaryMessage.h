#pragma once

#include <QByteArray>
#include <QString>

namespace tavmesh {

// Puts a message text back together from fragments by counting its "<NetworkMessage>" envelopes.
// Nothing in the middleware creates one. Not shared between threads.
class TCPTemporaryMessage {
public:
    TCPTemporaryMessage() = default;

    // Appends the fragment (read as UTF-8); true when it closes the last open envelope.
    bool addFragment(const QByteArray& fragment);
    QByteArray msgData() const { return dataReceived_.toUtf8(); }
    const QString& dataReceived() const { return dataReceived_; }

private:
    int numberOfEnvelopes_ = 0;
    QString dataReceived_ = QStringLiteral("");
};

} // namespace tavmesh
