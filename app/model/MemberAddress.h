#pragma once

#include "app/model/VoiceManager.h"
#include "core/TAVURL.h"

#include <QString>
#include <memory>

namespace sondrel {

// A member's identity: the text of its receiving address in a room, and its sending address,
// which differs in the last path element only.
class MemberAddress {
public:
    static constexpr const char* kApp = "sondrel";
    static constexpr const char* kReceiverPath = "localReceiver";
    static constexpr const char* kSenderPath = "localSender";

    // "tavurl://" device ":" user "@" domain "/sondrel/" room "/localReceiver/"; a null text when
    // the identity or the room name cannot make a valid address.
    static QString receiver(const VoiceIdentity& identity, const QString& roomName);
    static QString sender(const VoiceIdentity& identity, const QString& roomName);
    // The user field of a member's addresses, user "@" domain: also that person's own login. A null
    // text when either part is not valid there.
    static QString userField(const QString& userName, const QString& mailDomain);
    // The user part of an address, cut at its first "@"; a null text when the text is no address.
    static QString userName(const QString& memberAddress);
    // The whole user field of an address, "name@maildomain"; a null text when the text is no address.
    static QString userField(const QString& memberAddress);
    // The address as the address parser reads it; null when the text is none, or is not written
    // the one way this application writes addresses (it must read back as itself): an owner or a
    // member spelt another way is nobody's.
    static std::shared_ptr<tavmesh::TAVURL> read(const QString& text);

private:
    static QString build(const VoiceIdentity& identity, const QString& roomName, const char* path);
};

} // namespace sondrel
