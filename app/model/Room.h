#pragma once

// Public surface of a room, as the screens use it. The implementation (private members, the
// interfaces through which the room reaches its session, topic and repository) is added behind it;
// these declarations stay as they are.

#include "app/model/RoomAuthority.h"
#include "app/model/RoomCallback.h"
#include "app/model/RoomEventLimiter.h"
#include "app/model/RoomServices.h"
#include "app/model/ServerReachability.h"
#include "app/model/VoiceManager.h"
#include "discovery/ResourceDescription.h"

#include <QSet>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavmesh {
class TavTopicEvent;
namespace platform {
class Thread;
class Timer;
} // namespace platform
} // namespace tavmesh

namespace sondrel {

// One voice room as seen by one member: its repository entry (the inherited fields; one parameter
// per member: name = member address, value = user name) and its broker topic.
class Room : public tavmesh::ResourceDescription, public VoiceRoom, public std::enable_shared_from_this<Room> {
public:
    // Opens the room on the calling (main) thread: topic, repository entry, voice manager.
    // Null when the opening fails (repository unreachable, no valid member address, no session).
    static std::shared_ptr<Room> initWithChannelName(const QString& roomName,
                                                     const std::weak_ptr<RoomCallback>& callback);

    QString roomName() const;
    // The member list as a snapshot taken under the room's lock (params() is the live list).
    tavmesh::ResourceParamList members() const;

    void leaveRoom();
    void addUser(const QString& memberAddress);
    bool rejectUser(const QString& memberAddress);
    // The text of the local notification for the event, or nothing.
    std::optional<QString> handleEvent(const std::shared_ptr<tavmesh::TavTopicEvent>& event);
    void connectSelf() override;

    bool isOwner() const;
    QString getCurrentUserURL() const;
    bool isAuthorized() const;
    void setIsAuthorized(bool authorized);
    bool isPrivate() const;
    void setIsPrivate(bool isPrivate);

    // true when talking started or stopped as asked; false when not admitted or no microphone.
    bool startMicrophone(bool on);
    void startSpeaker(bool on);
    void setIsMicro(bool on);
    void setIsSpeaker(bool on);
    void setIsBip(bool on);
    void setIsProximity(bool on);
    bool isMicro() const;
    bool isSpeaker() const;
    bool isBip() const;
    bool isProximity() const;

    // --- Beyond the screens' surface: the room's services, its events and its tests' seams. ---

    static constexpr const char* kRoomType = "Sondrel";
    static constexpr const char* kConnect = "CONNECT";
    static constexpr const char* kDisconnect = "DISCONNECT";
    static constexpr const char* kAuthorize = "AUTHORIZE";
    static constexpr const char* kReject = "REJECT";
    static constexpr const char* kClose = "CLOSE";
    // How long the repository keeps an entry without a new registration, in seconds.
    static constexpr int kLeaseSeconds = 120;
    // The lease of the entries written later (kLeaseSeconds but in tests); returns the one it replaced.
    static int setLeaseSeconds(int seconds);
    static int leaseSeconds();
    static constexpr int kWriteTries = 3;
    // The bound of the random wait after a refused write, in milliseconds.
    static constexpr int kRandomWaitBound = 1000;
    static constexpr std::chrono::milliseconds kDefaultKeepAlivePeriod{60000};

    // Why an opening gave no room.
    enum class OpenFailure {
        None,
        NotOpened,
        // Another user holds the room's name: its topic is not the registrant's.
        NameTaken,
        // No room stands under the name, and its topic is another user's: most often a room whose
        // owner's entry went (its program killed) while its topic stayed, the name kept for that
        // owner; or a name taken before any room.
        NoRoom,
    };
    static std::shared_ptr<Room> initWithChannelName(const QString& roomName,
                                                     const std::weak_ptr<RoomCallback>& callback,
                                                     OpenFailure* failure);
    // Opens the room with the given services; what initWithChannelName does with the session
    // object's. Null when the opening fails, and then the failure tells why.
    static std::shared_ptr<Room> open(const QString& roomName, const std::weak_ptr<RoomCallback>& callback,
                                      const std::shared_ptr<RoomSession>& session,
                                      const VoiceManagerFactory& voiceFactory, OpenFailure* failure = nullptr);
    // Refusals logged per room: past this many publishers no more are logged.
    static constexpr int kMaxLoggedRefusals = 64;
    // Newcomers remembered as asked about at once; past this many a request asks again.
    static constexpr int kMaxOpenQuestions = 256;

    // The voice manager every later opening makes; an empty factory puts back the streaming one.
    // Returns the factory it replaced.
    static VoiceManagerFactory setVoiceManagerFactory(VoiceManagerFactory factory);
    static VoiceManagerFactory voiceManagerFactory();
    // The keep-alive's period for rooms whose keep-alive starts later; returns the one it replaced.
    static std::chrono::milliseconds setKeepAlivePeriod(std::chrono::milliseconds period);
    static std::chrono::milliseconds keepAlivePeriod();
    // The wait after a refused write, given its bound in milliseconds (by default sleepRand);
    // returns the one it replaced, an empty one puts the default back.
    using RandomWait = std::function<void(int bound)>;
    static RandomWait setRandomWait(RandomWait wait);
    // Draws t in [0, bound) and runs the calling thread's loop for t milliseconds.
    static void sleepRand(int bound);

    // A joiner not admitted within the wait is told that the owner does not answer and leaves;
    // meanwhile its request is sent again each retry period (within the owner's bound on requests,
    // RoomEventLimiter). Nothing tells the joiner that the owner's screen is asking, so the wait is
    // what a person needs to see the question and decide, while talking or away for a moment: 30 s.
    // Five requests in it, at most, fit the owner's burst.
    static constexpr std::chrono::milliseconds kDefaultJoinWait{30000};
    static constexpr std::chrono::milliseconds kDefaultJoinRetryPeriod{6000};
    struct JoinTimes {
        std::chrono::milliseconds wait;
        std::chrono::milliseconds retryPeriod;
    };
    // The times for joiners whose opening comes later; returns the ones they replaced.
    static JoinTimes setJoinTimes(JoinTimes times);
    static JoinTimes joinTimes();

    // The id of the room's topic (empty before its set-up), read under the room's lock.
    QString roomTopicID() const;
    // The keep-alive is running.
    bool isAlive() const;
    // The room was torn down: it handles nothing more.
    bool isTornDown() const;
    // Publishes the action for the address with this member's copy of the room; true when published.
    bool sendNotificationForUser(const QString& memberAddress, const QString& action);
    // Whether the voice streams, and the broker's notifier, reach the server: the callback hears
    // when the room lost it and when it has it back (from any thread; the room's lock is not taken).
    void voiceReachable(bool reachable) override;
    void brokerReachable(bool reachable);

    struct Token {
        explicit Token() = default;
    };
    Room(Token, const QString& roomName, const std::weak_ptr<RoomCallback>& callback,
         const std::shared_ptr<RoomSession>& session);
    ~Room() override;

private:
    using Description = std::shared_ptr<tavmesh::ResourceDescription>;

    // Opening (RoomOpening.cpp).
    bool openWith(const VoiceManagerFactory& voiceFactory);
    void setRoomEventChannel();
    // The room's entry as the repository has it now: nothing when it could not be asked, a null
    // entry when none of the entries under the name is the room's (and then the last one of
    // another registrant in othersEntry, when asked).
    std::optional<Description> downloadRoom(Description* othersEntry = nullptr);
    Description roomsEntry(const tavmesh::ResourceDescriptionList& found, Description* othersEntry) const;
    void setRoomWithResource(const tavmesh::ResourceDescription& entry);
    void setNewRoom();
    bool createRoomUser();
    bool amICreatorOfResource(const Description& entry) const;
    // The room's topic is owned by the registrant's login (or its owner cannot be told). A topic
    // this joiner made itself is given up.
    bool topicBelongsTo(const QString& registrantAddress);

    // The member list (RoomMembers.cpp).
    void addUserToRoom(const QString& memberAddress);
    void removeUserFromRoom(const QString& memberAddress);
    bool updateRoomUser(const QString& memberAddress, bool actionRemove);
    bool writeWithRetries(const std::function<void()>& change, bool downloadFirst);
    static void randomWait();
    std::shared_ptr<tavmesh::ResourceDescription> self();

    // Keep-alive and teardown (RoomKeepAlive.cpp).
    void setKeepAlive(bool alive);
    void keepAlive();
    // Runs the ticks (every member: the topic; the owner also its entry) or stops them.
    void runTicks(bool run);
    // Registers the topic again; when the server made it anew, checks its owner and subscribes.
    void refreshTopic();
    static void keepAliveLoop(const std::weak_ptr<Room>& room);
    void roomUnregister();

    // A member's watch over the owner's entry (RoomOwnerWatch.cpp), on the keep-alive thread: the
    // entry is there (true), the repository answered without it (false), or it could not be asked.
    std::optional<bool> ownersEntryKept();
    // When the repository answered without the owner's entry, tears the room down and tells the
    // callback; whether it did.
    bool leaveIfOwnerGone();

    // A joiner's wait for the owner's answer (RoomJoinWait.cpp), on the keep-alive thread.
    void startJoinWait();
    void stopJoinWait();
    void askAgain();
    void giveUpJoining();

    // Events (RoomEvents.cpp).
    // fromOwner: the broker stamped the owner's login on the event; only then is its copy merged.
    std::optional<QString> handleConnectEventFrom(const QString& concerned, const Description& copy, bool fromOwner);
    std::optional<QString> handleDisconnectEventFrom(const QString& concerned, const Description& copy);
    std::optional<QString> handleAuthorizeEventFrom(const QString& concerned, const Description& copy);
    std::optional<QString> handleRejectEventFrom(const QString& concerned, const Description& copy);
    std::optional<QString> handleCloseEventFrom(const QString& concerned, const Description& copy);
    // Whether the publisher may send that event for the concerned member; logs a refusal.
    bool mayPublish(const QString& name, const QString& publisher, const QString& concerned, bool fromOwner);
    // The login that owns the room: the topic's owner, else the registrant's by the login rule.
    QString ownerLogin() const;
    void logRefusal(const QString& what, const QString& publisher);
    void addRoomReceivers();
    // Merges a copy carried by an event when it is this room's entry and not older; whether it did.
    bool mergeEventCopy(const Description& copy);
    bool namesRoomOwner(const Description& copy) const;
    void tellMembersToVoice();
    // Everyone listed now is in the room already: a later CONNECT for them is no join.
    void takeMembersAsPresent();
    std::shared_ptr<RoomCallback> callback() const;
    std::shared_ptr<VoiceManager> voice() const;

    // The room's lock (recursive): the opening until the flags are set, every event, every member
    // write, the keep-alive's ticks and its flag, the teardown.
    mutable std::recursive_mutex lock_;
    const QString _roomName;
    std::weak_ptr<RoomCallback> _callback;
    const std::shared_ptr<RoomSession> session_;
    std::shared_ptr<RoomRepository> repository_;
    std::shared_ptr<RoomTopic> _roomTopic;
    std::shared_ptr<VoiceManager> _stmMng;
    QString _currentUserURL;
    std::atomic<bool> _amICreator{false};
    std::atomic<bool> _isPrivate{false};
    std::atomic<bool> _isAuthorized{false};
    std::atomic<bool> _isAlive{false};
    std::atomic<bool> tornDown_{false};
    std::atomic<bool> ticking_{false};
    RoomAuthority authority_;
    QString topicOwner_;
    ServerReachability reachability_;
    RoomEventLimiter authorizeLimiter_;
    RoomEventLimiter disconnectLimiter_;
    // Owner: the newcomers its screen was asked about and has not answered yet; asking again
    // adds nothing.
    QSet<QString> asking_;
    QSet<QString> refusalsLogged_;
    // The members this member knows to be in the room: listed at its admission, or announced since
    // (and not gone since).
    QSet<QString> present_;
    OpenFailure openFailure_ = OpenFailure::None;
    // The keep-alive's thread and its timer (the timer set and cleared by that thread); threads
    // of earlier keep-alives that were stopped but have not ended yet.
    std::unique_ptr<tavmesh::platform::Thread> keepAliveThread_;
    std::shared_ptr<tavmesh::platform::Timer> _timer;
    std::vector<std::unique_ptr<tavmesh::platform::Thread>> endedKeepAlives_;
    // A joiner's timers until it is admitted or gone: its request again, and the end of its wait.
    // Whether it asked yet (its receiver came up); whether a request sent again is on its way,
    // and the end of the wait that fell due meanwhile and follows it.
    std::shared_ptr<tavmesh::platform::Timer> joinRetry_;
    std::shared_ptr<tavmesh::platform::Timer> joinDeadline_;
    bool askedToJoin_ = false;
    bool askingAgain_ = false;
    bool giveUpDue_ = false;
    // A look for the owner's entry is on its way (its request serves this thread's loop, where a
    // tick or a request again may fall due): no second one starts inside it.
    bool checkingOwner_ = false;
};

} // namespace sondrel
