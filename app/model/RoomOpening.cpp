// Opening a room: its voice manager, its topic, its repository entry and the path taken from it.
#include "app/model/MemberAddress.h"
#include "app/model/Room.h"
#include "core/Extensions.h"
#include "core/TAVURL.h"
#include "platform/log/LogSink.h"

namespace sondrel {

namespace {
using tavmesh::platform::LogSink;

constexpr auto kInitChannel = "[DEBUG] - Init Room Channel...";
constexpr auto kRegistrationProblem = "[ERROR] - Problem with the room registration !";
constexpr auto kResultsFound = "[DEBUG] - Number of results founded : %1";
constexpr auto kNoAddress = "[ERROR] - No valid member address for this session: the room is not opened";
constexpr auto kNoServices = "[ERROR] - No broker or repository for this session: the room is not opened";
constexpr auto kNoVoice = "[ERROR] - No voice manager: the room is not opened";
constexpr auto kUnreachable = "[ERROR] - The repository did not answer: the room is not opened";
constexpr auto kNameTaken =
    "[ERROR] - The room's name is taken: its topic belongs to %1, not to the room's registrant %2";
constexpr auto kOwnerUnknown = "[DEBUG] - The broker did not tell the owner of the room's topic";
} // namespace

bool Room::openWith(const VoiceManagerFactory& voiceFactory) {
    const VoiceIdentity identity = session_->identity();
    if (MemberAddress::receiver(identity, _roomName).isNull()) {
        LogSink::write(QLatin1String(kNoAddress));
        return false;
    }
    repository_ = session_->repository();
    if (!repository_) {
        LogSink::write(QLatin1String(kNoServices));
        return false;
    }
    const auto manager = voiceFactory(_roomName, identity, _callback, weak_from_this());
    const QString address = manager ? manager->receiverURL() : QString();
    if (!manager || !tavmesh::TAVURL::create(address)) {
        LogSink::write(QLatin1String(kNoVoice));
        if (manager) {
            manager->stop();
        }
        return false;
    }

    // No event reaches the room before its owner and admitted flags are set.
    std::lock_guard lock(lock_);
    _stmMng = manager;
    _currentUserURL = address;
    authority_ = RoomAuthority(session_->login(), address);
    session_->setCurrentRoom(shared_from_this());
    setIsBip(true);
    setIsProximity(true);
    setRoomEventChannel();
    if (!_roomTopic) {
        LogSink::write(QLatin1String(kNoServices));
        roomUnregister();
        return false;
    }
    // The entry of the name is the one its topic's owner registered: that owner is known first.
    topicOwner_ = _roomTopic->registredID().isEmpty() ? QString() : _roomTopic->serverOwner();
    Description othersEntry;
    const std::optional<Description> entry = downloadRoom(&othersEntry);
    if (!entry) {
        // Taking an unreachable room for a new one would make a second owner.
        LogSink::write(QLatin1String(kUnreachable));
        roomUnregister();
        return false;
    }
    // A room whose topic another user made is not this room: it is neither joined nor run.
    const QString registrant =
        *entry ? (*entry)->owner() : othersEntry ? othersEntry->owner() : _currentUserURL;
    if (!topicBelongsTo(registrant)) {
        // Without any entry under the name there is no room to join: it went, or never was.
        openFailure_ = *entry || othersEntry ? OpenFailure::NameTaken : OpenFailure::NoRoom;
        roomUnregister();
        return false;
    }
    if (*entry && !amICreatorOfResource(*entry)) {
        _amICreator.store(false);
        setIsPrivate(false);
        setRoomWithResource(**entry);
        setIsAuthorized(false);
        setIsMicro(false);
        setIsSpeaker(false);
        // No keep-alive of the entry, but the topic is looked after (a server that lost it).
        runTicks(true);
        startJoinWait();
        manager->launchTheReceiver();
        return true;
    }
    _amICreator.store(true);
    setIsPrivate(true);
    setIsAuthorized(true);
    if (*entry) {
        setRoomWithResource(**entry);
        updateRoomUser(_currentUserURL, false);
    } else {
        setNewRoom();
        createRoomUser();
    }
    takeMembersAsPresent();
    setKeepAlive(true);
    setIsMicro(true);
    setIsSpeaker(true);
    startSpeaker(true);
    manager->launchTheReceiver();
    return true;
}

void Room::setRoomEventChannel() {
    LogSink::write(QLatin1String(kInitChannel));
    _roomTopic = session_->makeTopic(_roomName);
    if (!_roomTopic) {
        return;
    }
    if (_roomTopic->registerTopic() != 0) {
        LogSink::write(QLatin1String(kRegistrationProblem));
    }
    _roomTopic->subscribe();
}

std::optional<Room::Description> Room::downloadRoom(Description* othersEntry) {
    auto request = tavmesh::ResourceDescription::create();
    // The name is a pattern to the repository: match it as the literal text it is.
    request->setResName(tavmesh::Extensions::escapeRegExpChar(_roomName));
    request->setResType(QString::fromLatin1(kRoomType));
    const auto answer = repository_->discover(request);
    LogSink::write(QString::fromLatin1(kResultsFound).arg(answer ? answer->size() : 0));
    if (!answer) {
        return std::nullopt;
    }
    return roomsEntry(*answer, othersEntry);
}

// The last entry whose owner reads as an address and whose login owns the room (any such entry
// while that owner is not known). Another user's entry under the name is not this room, whatever
// it lists, and neither is an entry whose owner reads as nobody.
Room::Description Room::roomsEntry(const tavmesh::ResourceDescriptionList& found,
                                   Description* othersEntry) const {
    const QString roomOwner = ownerLogin();
    for (auto it = found.crbegin(); it != found.crend(); ++it) {
        const Description& entry = *it;
        // Empty for an owner that does not read as an address.
        const QString login = entry ? authority_.loginOf(entry->owner()) : QString();
        if (login.isEmpty()) {
            continue;
        }
        if (roomOwner.isEmpty() || login == roomOwner) {
            return entry;
        }
        if (othersEntry && !*othersEntry) {
            *othersEntry = entry;
        }
    }
    return {};
}

void Room::setRoomWithResource(const tavmesh::ResourceDescription& entry) {
    std::lock_guard lock(lock_);
    setOwner(entry.owner());
    tavmesh::ResourceParamList list;
    for (const auto& param : entry.params()) {
        list.append(param->copy());
    }
    setParams(list);
    setResName(entry.resName());
    setResType(entry.resType());
    setUid(entry.uid());
    setVersion(entry.version());
    tellMembersToVoice();
}

void Room::setNewRoom() {
    std::lock_guard lock(lock_);
    setResName(_roomName);
    setResType(QString::fromLatin1(kRoomType));
    setOwner(_currentUserURL);
    setUid(_roomTopic ? _roomTopic->registredID() : QString());
    setVersion(0);
}

bool Room::topicBelongsTo(const QString& registrantAddress) {
    std::lock_guard lock(lock_);
    const QString expected = authority_.loginOf(registrantAddress);
    const QString owner = topicOwner_;
    if (owner.isNull() || expected.isEmpty()) {
        LogSink::write(QLatin1String(kOwnerUnknown));
        return true;
    }
    if (owner != expected) {
        LogSink::write(QString::fromLatin1(kNameTaken).arg(owner, expected));
        // A joiner that just made the topic itself leaves the name to its registrant.
        if (owner == session_->login()) {
            _roomTopic->unregisterTopic();
        }
        return false;
    }
    return true;
}

bool Room::amICreatorOfResource(const Description& entry) const {
    return entry && entry->owner() == getCurrentUserURL();
}

} // namespace sondrel
