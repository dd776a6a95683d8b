/*
 * Writes member addresses and takes them apart, with read() as the gate between the text and the
 * parsed form. receiver() and sender() both go through build(), which makes the text and passes it
 * back through read(), so an address given out here can also be taken in here. The lookups by
 * address start at read() too and answer with a null text where it refuses.
 */
#include "app/model/MemberAddress.h"

#include "core/TAVURL.h"

namespace sondrel {

QString MemberAddress::build(const VoiceIdentity& identity, const QString& roomName, const char* path) {
    // The separators are refused inside the parts: a "/" in the room name would add a path
    // element, and a ":" in the device ID would blur where the user field starts.
    if (identity.deviceID.isEmpty() || !tavmesh::TAVURL::checkValidUserName(identity.userName) ||
        !tavmesh::TAVURL::checkValidDomainName(identity.mailDomain) || !tavmesh::TAVURL::checkValue(roomName) ||
        roomName.contains(QLatin1Char('/')) || identity.deviceID.contains(QLatin1Char(':')) ||
        identity.deviceID.contains(QLatin1Char('/'))) {
        return {};
    }
    // One arg() call puts in all five parts, so a "%2" inside a room name stays text and is not
    // taken for a placeholder.
    const QString text = QStringLiteral("tavurl://%1:%2/%3/%4/%5/")
                             .arg(identity.deviceID, userField(identity.userName, identity.mailDomain),
                                  QLatin1String(kApp), roomName, QLatin1String(path));
    // Compared as text everywhere: the address must read back as itself.
    return read(text) ? text : QString();
}

QString MemberAddress::userField(const QString& userName, const QString& mailDomain) {
    if (!tavmesh::TAVURL::checkValidUserName(userName) || !tavmesh::TAVURL::checkValidDomainName(mailDomain)) {
        return {};
    }
    return userName + QLatin1Char('@') + mailDomain;
}

QString MemberAddress::receiver(const VoiceIdentity& identity, const QString& roomName) {
    return build(identity, roomName, kReceiverPath);
}

QString MemberAddress::sender(const VoiceIdentity& identity, const QString& roomName) {
    return build(identity, roomName, kSenderPath);
}

QString MemberAddress::userName(const QString& memberAddress) {
    const QString field = userField(memberAddress);
    return field.isNull() ? QString() : field.section(QLatin1Char('@'), 0, 0);
}

std::shared_ptr<tavmesh::TAVURL> MemberAddress::read(const QString& text) {
    auto address = tavmesh::TAVURL::create(text);
    if (!address || address->description() != text) {
        return nullptr;
    }
    return address;
}

QString MemberAddress::userField(const QString& memberAddress) {
    const auto address = read(memberAddress);
    if (!address) {
        return {};
    }
    return address->userid();
}

} // namespace sondrel
