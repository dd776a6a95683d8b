// The room events: publishing them, and what this member does on receiving each.
#include "app/model/LocalizedText.h"
#include "app/model/MemberAddress.h"
#include "app/model/Room.h"
#include "broker/TavTopicEvent.h"
#include "core/TAVURL.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceDescriptionXMLParser.h"
#include "platform/log/LogSink.h"

namespace sondrel {

namespace {
using tavmesh::platform::LogSink;

constexpr auto kReceived = "[DEBUG] - I received an EVENT notification here ! That say \"%1\" ";
constexpr auto kPublishProblem = "[ERROR] - Problem during the publication of the user action event named \" %1 \"";
constexpr auto kNotADescription = "[DEBUG] - The event carries no room description: ignored";
constexpr auto kTornDown = "[DEBUG] - The room was left: the event is ignored";
constexpr auto kNotFromOwner = "[DEBUG] - A \"%1\" event that does not come from the room's owner is ignored";
constexpr auto kNotMerged = "[DEBUG] - A copy of the room that is not its entry, or is older, is not merged";
constexpr auto kRefused = "[ERROR] - Room events of %1 are refused: %2 was not theirs to send";
constexpr auto kFlooded = "[ERROR] - Too many \"%1\" events from %2: the rest are dropped";
constexpr auto kStillAsking = "[DEBUG] - %1 asks again to join: the question is still open";
constexpr auto kRequestDropped =
    "[ERROR] - The repository did not answer: the room is kept and the admission request dropped";

// Text keys: the first three take the member's name and the room's, the last two the room's name
// alone.
constexpr auto kJoinMsg = "join_msg";
constexpr auto kLeaveMsg = "leave_msg";
constexpr auto kAskMsg = "ask_msg";
constexpr auto kRejectMsg = "reject_msg";
constexpr auto kCloseMsg = "close_msg";
} // namespace

// The event carries this member's copy of the room as it stands now, so callers change the member
// list before they send. Callers such as connectSelf already hold lock_, which must therefore be
// recursive.
bool Room::sendNotificationForUser(const QString& memberAddress, const QString& action) {
    std::lock_guard lock(lock_);
    if (!_roomTopic) {
        return false;
    }
    const QByteArray data = tavmesh::DiscoveryUtils::resourceToXmlString(*this).toUtf8();
    if (_roomTopic->publishEvent(action, memberAddress, data) != 0) {
        LogSink::write(QString::fromLatin1(kPublishProblem).arg(action));
        return false;
    }
    return true;
}

void Room::connectSelf() {
    std::lock_guard lock(lock_);
    if (tornDown_.load()) {
        return;
    }
    const bool admitted = isAuthorized();
    // Stays set once a request was attempted, even if its publication fails: askAgain sends
    // nothing until this is true, and then retries.
    askedToJoin_ = askedToJoin_ || !admitted;
    sendNotificationForUser(_currentUserURL, QString::fromLatin1(admitted ? kConnect : kAuthorize));
}

std::optional<QString> Room::handleEvent(const std::shared_ptr<tavmesh::TavTopicEvent>& event) {
    if (!event) {
        return std::nullopt;
    }
    const QString name = event->name();
    LogSink::write(QString::fromLatin1(kReceived).arg(name));
    // Handlers can tear the room down, which makes the session forget it. Declared before the
    // lock, this reference is released after it, so the mutex outlives its guard.
    const auto keep = shared_from_this();
    std::lock_guard lock(lock_);
    // Checked under the lock, because a teardown may have finished while this event waited for it.
    if (tornDown_.load()) {
        LogSink::write(QLatin1String(kTornDown));
        return std::nullopt;
    }
    tavmesh::ResourceDescriptionXMLParser parser;
    const Description copy = parser.loadResourceDescriptionFromXML(event->data());
    if (!copy) {
        LogSink::write(QLatin1String(kNotADescription));
        return std::nullopt;
    }
    const QString concerned = event->description();
    const QString publisher = event->publisher();
    const QString roomOwner = ownerLogin();
    // An unknown owner login matches nobody, so without one no event counts as the owner's.
    const bool fromOwner = !roomOwner.isEmpty() && publisher == roomOwner;
    if (!mayPublish(name, publisher, concerned, fromOwner)) {
        return std::nullopt;
    }
    if (name == QLatin1String(kConnect)) {
        return handleConnectEventFrom(concerned, copy, fromOwner);
    }
    if (name == QLatin1String(kDisconnect)) {
        return handleDisconnectEventFrom(concerned, copy);
    }
    if (name == QLatin1String(kAuthorize)) {
        return handleAuthorizeEventFrom(concerned, copy);
    }
    if (name == QLatin1String(kReject)) {
        return handleRejectEventFrom(concerned, copy);
    }
    if (name == QLatin1String(kClose)) {
        return handleCloseEventFrom(concerned, copy);
    }
    return std::nullopt;
}

// The login recorded for the topic comes first; the one derived from the owner's address serves
// only while that is empty.
QString Room::ownerLogin() const {
    std::lock_guard lock(lock_);
    return topicOwner_.isEmpty() ? authority_.loginOf(owner()) : topicOwner_;
}

// The owner's decisions come from the owner's login; a member speaks only for itself, and a member
// not in the list announces nothing but its request. Requests and leaves are bounded per login.
bool Room::mayPublish(const QString& name, const QString& publisher, const QString& concerned, bool fromOwner) {
    bool allowed = false;
    RoomEventLimiter* limiter = nullptr;
    if (name == QLatin1String(kConnect)) {
        // A member announcing itself must already be in the list, so a newcomer cannot admit
        // itself by publishing this event.
        allowed = fromOwner ||
                  (authority_.speaksFor(publisher, concerned) && !paramValueForName(concerned).isNull());
    } else if (name == QLatin1String(kDisconnect)) {
        // List membership is not required here: a newcomer still waiting for an answer may
        // withdraw, which clears its open question at the owner.
        allowed = authority_.speaksFor(publisher, concerned);
        limiter = &disconnectLimiter_;
    } else if (name == QLatin1String(kAuthorize)) {
        allowed = authority_.speaksFor(publisher, concerned);
        limiter = &authorizeLimiter_;
    } else if (name == QLatin1String(kReject) || name == QLatin1String(kClose)) {
        allowed = fromOwner;
    } else {
        // Names unknown here pass, and handleEvent then matches no handler and returns nothing.
        return true;
    }
    if (!allowed) {
        logRefusal(name, publisher);
        return false;
    }
    if (limiter) {
        // Only permitted events reach the limiter, so refused ones use up no tokens. Leaves and
        // requests have separate limiters: of six quick requests the sixth is dropped and logged,
        // while a leave from the same login is still taken.
        const RoomEventLimiter::Verdict verdict = limiter->admit(publisher, RoomEventLimiter::Clock::now());
        if (verdict == RoomEventLimiter::Verdict::FirstDropped) {
            LogSink::write(QString::fromLatin1(kFlooded).arg(name, publisher));
        }
        return verdict == RoomEventLimiter::Verdict::Taken;
    }
    return true;
}

// Logs one line per publisher, for its first refusal only. Once kMaxLoggedRefusals publishers are
// recorded, newcomers are refused without a line, which bounds both the set and the log.
void Room::logRefusal(const QString& what, const QString& publisher) {
    if (refusalsLogged_.contains(publisher) || refusalsLogged_.size() >= kMaxLoggedRefusals) {
        return;
    }
    refusalsLogged_.insert(publisher);
    LogSink::write(QString::fromLatin1(kRefused).arg(publisher, what));
}

// Compares the owner written inside the copy, not the sender; the sender is judged by fromOwner.
bool Room::namesRoomOwner(const Description& copy) const {
    const QString roomOwner = owner();
    return !roomOwner.isEmpty() && copy->owner() == roomOwner;
}

// Takes a copy of the same or a newer version: with version 7 held, 6 is skipped while 7 and 8 are
// merged. Callers here ignore the result, so a skipped merge does not stop the event from being
// handled.
bool Room::mergeEventCopy(const Description& copy) {
    // An older copy merged here would be written back by the keep-alive without the version check.
    if (!namesRoomOwner(copy) || copy->uid() != uid() || copy->version() < version()) {
        LogSink::write(QLatin1String(kNotMerged));
        return false;
    }
    setRoomWithResource(*copy);
    return true;
}

std::optional<QString> Room::handleConnectEventFrom(const QString& concerned, const Description& copy,
                                                   bool fromOwner) {
    // This is how a waiting joiner gets in: the owner's addUser publishes this event with the
    // joiner's address. The merge comes first because addRoomReceivers reads the member list it
    // brings.
    if (concerned == _currentUserURL) {
        if (fromOwner) {
            mergeEventCopy(copy);
        }
        // Runs under the lock, so a deadline that has already fired and waits for the lock finds
        // the room authorized and does nothing.
        stopJoinWait();
        setIsAuthorized(true);
        addRoomReceivers();
        if (_stmMng) {
            _stmMng->setIsMicro(true);
            _stmMng->setIsSpeaker(true);
        }
        startSpeaker(true);
    } else {
        if (!namesRoomOwner(copy)) {
            LogSink::write(QString::fromLatin1(kNotFromOwner).arg(QLatin1String(kConnect)));
            return std::nullopt;
        }
        if (fromOwner) {
            mergeEventCopy(copy);
        }
        // A member still waiting keeps the merged list but opens no receiver and tells the screen
        // nothing. Its own admission later opens receivers for everyone listed.
        if (!isAuthorized()) {
            return std::nullopt;
        }
        // An address that gives no URL gets no receiver, yet the join is still reported below.
        if (const auto address = tavmesh::TAVURL::create(concerned); address && _stmMng) {
            _stmMng->addReceiver(address);
        }
    }
    if (const auto target = callback()) {
        target->userJoinRoom();
    }
    // Nobody is told that they themselves joined, nor again of a member already in the room (its
    // receiver back after a restart, an announcement caught up once more).
    if (concerned == _currentUserURL || present_.contains(concerned)) {
        return std::nullopt;
    }
    // A leave or a rejection removes the address again, so a member who comes back is announced
    // anew.
    present_.insert(concerned);
    return LocalizedText::text(kJoinMsg, {MemberAddress::userName(concerned), copy->resName()});
}

std::optional<QString> Room::handleDisconnectEventFrom(const QString& concerned, const Description& copy) {
    // The leaver's copy is not the owner's: the leaver is only taken off the list, and the owner
    // writes the entry without it.
    present_.remove(concerned);
    // A newcomer who withdraws was never listed, so nothing is written for it. For a listed
    // member, the owner downloads the entry, removes the leaver and writes it with the version
    // check; the others change only their own copy.
    if (concerned != _currentUserURL && !paramValueForName(concerned).isNull()) {
        if (isOwner()) {
            updateRoomUser(concerned, true);
        } else {
            removeUserFromRoom(concerned);
        }
    }
    // Lets a later request from the same address raise the question again.
    asking_.remove(concerned);
    if (const auto target = callback()) {
        target->memberLeftRoom(concerned);
    }
    return LocalizedText::text(kLeaveMsg, {MemberAddress::userName(concerned), copy->resName()});
}

std::optional<QString> Room::handleAuthorizeEventFrom(const QString& concerned, const Description& copy) {
    if (!isOwner()) {
        return std::nullopt;
    }
    // Two levels of result: no value means the repository did not answer, while a null description
    // means it answered that the entry is gone.
    const std::optional<Description> entry = downloadRoom();
    if (!entry) {
        // An outage is no reason to close the room; the joiner asks again while it waits.
        LogSink::write(QLatin1String(kRequestDropped));
        return std::nullopt;
    }
    if (!*entry) {
        // For the owner this publishes the close event to the members, then tears the room down.
        leaveRoom();
        return std::nullopt;
    }
    setRoomWithResource(**entry);
    // In a public room, or for a newcomer already listed, no question is asked. A joiner whose
    // admission was lost is thus answered again when it repeats its request.
    if (isPrivate() && paramValueForName(concerned).isNull()) {
        // The joiner sends its request again while it waits: the question still open is enough.
        if (asking_.contains(concerned)) {
            LogSink::write(QString::fromLatin1(kStillAsking).arg(concerned));
            return std::nullopt;
        }
        // With the set full, the question still reaches the screen but is not remembered, so a
        // repeated request shows it again.
        if (asking_.size() < kMaxOpenQuestions) {
            asking_.insert(concerned);
        }
        if (const auto target = callback()) {
            target->userAskToJoinRomm(concerned);
        }
        return LocalizedText::text(kAskMsg, {MemberAddress::userName(concerned), copy->resName()});
    }
    // Writes the entry before publishing the admission, so the copy sent with it normally lists
    // the new member.
    addUser(concerned);
    return std::nullopt;
}

std::optional<QString> Room::handleRejectEventFrom(const QString& concerned, const Description& copy) {
    if (!namesRoomOwner(copy)) {
        LogSink::write(QString::fromLatin1(kNotFromOwner).arg(QLatin1String(kReject)));
        return std::nullopt;
    }
    if (concerned == _currentUserURL) {
        setIsAuthorized(false);
        // Taken before the teardown forgets it: the screen must still hear of its rejection.
        const auto target = callback();
        // As this member is not the owner, the teardown only unsubscribes from the topic and
        // leaves the repository entry alone.
        roomUnregister();
        if (target) {
            target->userRejectFromRoom(concerned);
        }
        return LocalizedText::text(kRejectMsg, {copy->resName()});
    }
    // The owner removes the member before publishing, so the merged copy brings the shortened
    // list. Only the rejected member gets a text to show.
    present_.remove(concerned);
    mergeEventCopy(copy);
    if (const auto target = callback()) {
        target->userRejectFromRoom(concerned);
    }
    return std::nullopt;
}

std::optional<QString> Room::handleCloseEventFrom(const QString& concerned, const Description& copy) {
    // The event must name the owner's address as well as come from its login, which mayPublish has
    // checked.
    if (concerned != owner() || concerned.isEmpty()) {
        LogSink::write(QString::fromLatin1(kNotFromOwner).arg(QLatin1String(kClose)));
        return std::nullopt;
    }
    // The owner's own event coming back needs no action, since leaveRoom does the teardown itself
    // after publishing.
    if (concerned == _currentUserURL) {
        return std::nullopt;
    }
    if (const auto target = callback()) {
        // Must precede roomUnregister, which clears the callback.
        target->userCloseRoom();
    }
    roomUnregister();
    return LocalizedText::text(kCloseMsg, {copy->resName()});
}

// Opens receivers in one call for the listed members other than this one. Takes no lock itself: it
// relies on handleEvent holding it while the list is read.
void Room::addRoomReceivers() {
    QList<std::shared_ptr<tavmesh::TAVURL>> receivers;
    for (const auto& param : params()) {
        const QString name = param->name();
        if (name == _currentUserURL) {
            continue;
        }
        // A name that yields no URL is skipped, so one bad entry does not keep the others from
        // being heard.
        if (auto address = tavmesh::TAVURL::create(name)) {
            receivers.append(std::move(address));
        }
    }
    if (!receivers.isEmpty() && _stmMng) {
        _stmMng->addReceivers(receivers);
    }
}

} // namespace sondrel
