// A member's watch over its owner: an owner whose program was killed never closes its room, but
// its entry leaves the repository when its lease runs out. Only the repository's answer without
// the entry counts: a request that failed (the server down, this member's own connection away)
// says nothing, and a server's downtime ends no lease.
#include "app/model/Room.h"
#include "core/Extensions.h"
#include "platform/log/LogSink.h"

namespace sondrel {

namespace {
using tavmesh::platform::LogSink;

constexpr auto kOwnerGone =
    "[ERROR] - The repository no longer keeps the entry of the room's owner %1: the room is left";
constexpr auto kNotAsked = "[DEBUG] - The repository could not be asked for the entry of the room's owner";
} // namespace

// By the room's uid (its topic's id), which the entry keeps whoever writes it; the entry is the
// owner's when it names the owner this member knows.
std::optional<bool> Room::ownersEntryKept() {
    std::lock_guard lock(lock_);
    const QString roomOwner = owner();
    if (uid().isEmpty() || roomOwner.isEmpty() || !repository_) {
        return std::nullopt;
    }
    auto request = tavmesh::ResourceDescription::create();
    // The uid is a pattern to the repository: match it as the literal text it is.
    request->setUid(tavmesh::Extensions::escapeRegExpChar(uid()));
    request->setResType(QString::fromLatin1(kRoomType));
    const auto answer = repository_->discover(request);
    if (!answer) {
        LogSink::write(QLatin1String(kNotAsked));
        return std::nullopt;
    }
    for (const auto& entry : *answer) {
        if (entry && entry->owner() == roomOwner) {
            return true;
        }
    }
    return false;
}

bool Room::leaveIfOwnerGone() {
    const auto keep = shared_from_this();
    std::lock_guard lock(lock_);
    if (checkingOwner_ || tornDown_.load() || isOwner()) {
        return false;
    }
    checkingOwner_ = true;
    const std::optional<bool> kept = ownersEntryKept();
    checkingOwner_ = false;
    // The room may have ended while the request was on its way.
    if (!kept || *kept || tornDown_.load()) {
        return false;
    }
    LogSink::write(QString::fromLatin1(kOwnerGone).arg(owner()));
    // Taken before the leaving forgets it. Leaving says so on the topic, as a joiner that gives up
    // does, for the members still there and an owner that was only away.
    const auto target = callback();
    leaveRoom();
    if (target) {
        target->ownerHasGone();
    }
    return true;
}

} // namespace sondrel
