#include "communication/TCPTemporaryMessage.h"

namespace tavmesh {

namespace {

const QString kEnvelopeOpen = QStringLiteral("<NetworkMessage>");
const QString kEnvelopeClose = QStringLiteral("</NetworkMessage>");

} // namespace

bool TCPTemporaryMessage::addFragment(const QByteArray& fragment) {
    const QString text = QString::fromUtf8(fragment);
    // The text is not logged: it is a message's content.
    dataReceived_ += text;
    if (text.startsWith(kEnvelopeOpen)) {
        ++numberOfEnvelopes_;
        return false;
    }
    if (text.startsWith(kEnvelopeClose)) {
        --numberOfEnvelopes_;
        return numberOfEnvelopes_ == 0;
    }
    return false;
}

} // namespace tavmesh
