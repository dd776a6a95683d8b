// The room's member list: its own copy and the writes of the repository entry.
#include "app/model/MemberAddress.h"
#include "app/model/Room.h"
#include "discovery/ResourceParam.h"

#include <QStringList>

namespace sondrel {

void Room::addUserToRoom(const QString& memberAddress) {
    std::lock_guard lock(lock_);
    addParam(tavmesh::ResourceParam::create(memberAddress, MemberAddress::userName(memberAddress)), true);
    tellMembersToVoice();
}

void Room::removeUserFromRoom(const QString& memberAddress) {
    std::lock_guard lock(lock_);
    removeAllParamsNamed(memberAddress);
    tellMembersToVoice();
}

void Room::takeMembersAsPresent() {
    std::lock_guard lock(lock_);
    for (const auto& param : params()) {
        present_.insert(param->name());
    }
}

void Room::tellMembersToVoice() {
    std::lock_guard lock(lock_);
    if (!_stmMng) {
        return;
    }
    QStringList addresses;
    for (const auto& param : params()) {
        addresses.append(param->name());
    }
    _stmMng->setRoomMembers(addresses);
}

bool Room::updateRoomUser(const QString& memberAddress, bool actionRemove) {
    std::lock_guard lock(lock_);
    return writeWithRetries(
        [&] {
            if (actionRemove) {
                removeUserFromRoom(memberAddress);
            } else {
                addUserToRoom(memberAddress);
            }
        },
        true);
}

bool Room::createRoomUser() {
    std::lock_guard lock(lock_);
    addUserToRoom(_currentUserURL);
    return writeWithRetries({}, false);
}

// Each try: the entry downloaded and merged first (when asked), the change, then the write with
// the version check; a refused write waits a random time before the next try.
bool Room::writeWithRetries(const std::function<void()>& change, bool downloadFirst) {
    std::lock_guard lock(lock_);
    for (int attempt = 0; attempt < kWriteTries; ++attempt) {
        if (downloadFirst) {
            const std::optional<Description> entry = downloadRoom();
            if (!entry || !*entry) {
                return false;
            }
            setRoomWithResource(**entry);
        }
        if (change) {
            change();
        }
        if (!repository_->update(self()).isNull()) {
            return true;
        }
        randomWait();
    }
    return false;
}

void Room::addUser(const QString& memberAddress) {
    std::lock_guard lock(lock_);
    // Only the owner admits, and only it writes the member list.
    if (tornDown_.load() || !isOwner()) {
        return;
    }
    asking_.remove(memberAddress);
    updateRoomUser(memberAddress, false);
    sendNotificationForUser(memberAddress, QString::fromLatin1(kConnect));
}

bool Room::rejectUser(const QString& memberAddress) {
    if (!isOwner()) {
        return false;
    }
    std::lock_guard lock(lock_);
    if (tornDown_.load()) {
        return false;
    }
    asking_.remove(memberAddress);
    updateRoomUser(memberAddress, true);
    sendNotificationForUser(memberAddress, QString::fromLatin1(kReject));
    return true;
}

} // namespace sondrel
