/*
 * Stands in, in memory, for what a room talks to, so that a test can set the answers beforehand
 * and read back afterwards what the room asked for. FakeSession hands out one topic and one
 * repository, which the test reaches as well, so both sides work on the same objects; the voice
 * manager and the callback reach the room by other ways. Calls are logged as short texts in a
 * Recorder, and a test compares these texts and their order. A room also calls from its keep-alive
 * thread, so the shared state is behind a mutex in each fake or atomic.
 */
#pragma once

// Fakes of what a room reaches through its interfaces: the session, the topic, the repository,
// the voice manager and the screen. Each records what it was asked, as short texts.

#include "app/model/MemberAddress.h"
#include "app/model/Room.h"
#include "app/model/RoomCallback.h"
#include "app/model/RoomServices.h"
#include "app/model/VoiceManager.h"
#include "core/TAVURL.h"
#include "discovery/DescriptionMatcher.h"
#include "discovery/DiscoveryUtils.h"
#include "discovery/ResourceParam.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace sondrel::test {

// A thread-safe list of recorded calls.
class Recorder {
public:
    void add(const QString& call) {
        std::lock_guard lock(mutex_);
        calls_ << call;
    }
    // The list is returned by value under the lock, so a test can go through it while other
    // threads keep adding; calls recorded later do not show in it.
    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls that start with the prefix.
    QStringList calls(const QString& prefix) const {
        // Escaped and anchored, the prefix matches literally and only at the start: "register"
        // finds "register v1" but not "unregister topic-1". The lock is left to calls(), as taking
        // it here too would lock the same non-recursive mutex twice.
        return calls().filter(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(prefix)));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    QStringList calls_;
};

// Every user signs in with this one login unless a test gives each their own.
inline constexpr auto kSharedLogin = "team@example.org";

// The broker's side of a room's topic: an id, an owner and whether the broker has lost it. It
// starts out with the id topic-1, so a first registration keeps that id.
class FakeTopic : public RoomTopic {
public:
    explicit FakeTopic(QString id = QStringLiteral("topic-1")) : id_(std::move(id)) {}
    int registerTopic() override {
        log("register");
        std::lock_guard lock(mutex_);
        // A broker that lost the topic makes it anew, with a new id.
        if (registerResult == 0 && (lost || id_.isEmpty())) {
            // Reached only when the registration succeeds: while registerResult is not 0 the topic
            // stays lost and keeps its old id.
            lost = false;
            // made_ starts at 1 to account for the default topic-1, so the first topic made anew
            // is topic-2.
            id_ = QStringLiteral("topic-%1").arg(++made_);
        }
        return registerResult;
    }
    int subscribe() override { return log("subscribe"), 0; }
    int unSubscribe() override { return log("unsubscribe"), 0; }
    int unregisterTopic() override {
        log("unregister");
        std::lock_guard lock(mutex_);
        // An empty id makes the next successful registerTopic() create a new topic, just as a lost
        // one does; the owner stays as it was.
        id_.clear();
        return 0;
    }
    QString registredID() const override {
        std::lock_guard lock(mutex_);
        return id_;
    }
    QString serverOwner() override {
        std::lock_guard lock(mutex_);
        return owner;
    }
    // The broker forgets the topic: the next registration makes a new one, owned by newOwner.
    void lose(const QString& newOwner = QString::fromLatin1(kSharedLogin)) {
        std::lock_guard lock(mutex_);
        // The id is left alone, so registredID() still answers the old one until the next
        // successful registration.
        lost = true;
        owner = newOwner;
    }
    void setOwner(const QString& login) {
        std::lock_guard lock(mutex_);
        owner = login;
    }
    int publishEvent(const QString& name, const QString& description, const QByteArray& data) override {
        log(QStringLiteral("publish %1 %2").arg(name, description));
        // Called before the mutex is taken: the hook may serve an event loop in which other calls
        // reach this topic, and with the lock held they would block, even on this very thread.
        if (whilePublishing) {
            whilePublishing(name);
        }
        std::lock_guard lock(mutex_);
        // Kept even when publishResult reports a failure. If the hook led to another publication,
        // that one stores its data first and this outer one replaces it.
        lastData = data;
        return publishResult;
    }
    QByteArray published() const {
        std::lock_guard lock(mutex_);
        return lastData;
    }

    Recorder calls;
    int registerResult = 0;
    int publishResult = 0;
    // Runs inside each publication with the event's name, where a broker request waits serving
    // the publishing thread's loop; set before the room opens.
    std::function<void(const QString& name)> whilePublishing;

private:
    void log(const QString& call) { calls.add(call); }
    void log(const char* call) { calls.add(QString::fromLatin1(call)); }
    QString id_;
    QString owner = QString::fromLatin1(kSharedLogin);
    bool lost = false;
    int made_ = 1;
    mutable std::mutex mutex_;
    QByteArray lastData;
};

// The repository in memory, with the version check of an update.
class FakeRepository : public RoomRepository {
public:
    // Gives nullopt when the repository is unreachable but an empty list when nothing matches, so
    // a caller can tell the two apart. The matches are copies of the stored entries.
    std::optional<tavmesh::ResourceDescriptionList>
    discover(const std::shared_ptr<tavmesh::ResourceDescription>& request) override {
        // Made before the mutex is taken, so its sleep does not hold the lock and calls from
        // several threads can overlap and be counted.
        const Busy busy(*this);
        calls.add(QStringLiteral("discover"));
        std::lock_guard lock(mutex_);
        if (unreachable) {
            return std::nullopt;
        }
        tavmesh::ResourceDescriptionList found;
        for (const auto& entry : std::as_const(entries_)) {
            if (tavmesh::DescriptionMatcher::matchesRequest(*request, *entry)) {
                found.append(entry->copy());
            }
        }
        return found;
    }
    QString update(const std::shared_ptr<tavmesh::ResourceDescription>& entry) override {
        const Busy busy(*this);
        // As the discovery manager does: the version is raised whatever the outcome.
        entry->setVersion(entry->version() + 1);
        calls.add(QStringLiteral("update v%1").arg(entry->version()));
        std::lock_guard lock(mutex_);
        // A refusal is an empty uid; the store stays as it was, but the caller's entry keeps its
        // raised version. Sending the same entry again therefore logs v1, v2, v3, while starting
        // each try from a downloaded version 1 logs v2 every time.
        if (refuseUpdates > 0) {
            --refuseUpdates;
            return {};
        }
        // The new uid is set on the caller's entry too, so its next update finds the same stored
        // entry.
        if (entry->uid().isEmpty()) {
            entry->setUid(QStringLiteral("uid-%1").arg(++uids_));
        }
        const auto stored = entries_.value(entry->uid());
        // An unknown uid gives a null pointer and passes. Otherwise the raised version must be
        // above the stored one: with 4 stored, an entry sent at 3 becomes 4 and is refused, one
        // sent at 4 becomes 5 and is stored.
        if (stored && stored->version() >= entry->version()) {
            return {};
        }
        entries_.insert(entry->uid(), snapshot(*entry));
        return entry->uid();
    }
    // Unlike update(), this neither raises nor compares the version; it replaces what is stored
    // under the uid, or puts it back if it was gone. It is not slowed by callTime or counted in
    // mostBusy either.
    QString registerEntry(const std::shared_ptr<tavmesh::ResourceDescription>& entry) override {
        calls.add(QStringLiteral("register v%1").arg(entry->version()));
        std::lock_guard lock(mutex_);
        if (unreachable) {
            return {};
        }
        entries_.insert(entry->uid(), snapshot(*entry));
        return entry->uid();
    }
    bool unregister(const QString& uid) override {
        calls.add(QStringLiteral("unregister ") + uid);
        std::lock_guard lock(mutex_);
        return entries_.remove(uid) > 0;
    }

    // An entry of the room, owned by owner, with these members (address -> user name).
    void put(const QString& uid, const QString& room, const QString& owner, const QStringList& members,
             qint32 version = 1) {
        auto entry = tavmesh::ResourceDescription::create();
        entry->setUid(uid);
        entry->setResName(room);
        entry->setResType(QString::fromLatin1(Room::kRoomType));
        entry->setOwner(owner);
        entry->setVersion(version);
        for (const QString& member : members) {
            entry->addParam(tavmesh::ResourceParam::create(member, MemberAddress::userName(member)), false);
        }
        // Goes straight into the store, without a record in calls and without the version check,
        // so a test can prepare any state and still compare the whole log.
        std::lock_guard lock(mutex_);
        entries_.insert(uid, entry);
    }
    // Hands out the stored object itself, null for an unknown uid, so a change made through it
    // changes the repository. A later update stores a new object and leaves this one as it was.
    std::shared_ptr<tavmesh::ResourceDescription> entry(const QString& uid) const {
        std::lock_guard lock(mutex_);
        return entries_.value(uid);
    }
    void clearEntries() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    static QStringList names(const tavmesh::ResourceParamList& params) {
        QStringList out;
        for (const auto& param : params) {
            out << param->name();
        }
        return out;
    }

    Recorder calls;
    // Makes discover() and registerEntry() fail; update() does not look at it and is refused
    // through refuseUpdates instead.
    std::atomic<bool> unreachable{false};
    // Goes down by one with each refused update: 3 refuses the next three and leaves the fourth to
    // the version check.
    int refuseUpdates = 0;
    // Each call takes this long; the most calls seen under way at once.
    std::chrono::milliseconds callTime{0};
    std::atomic<int> busy{0};
    std::atomic<int> mostBusy{0};

private:
    // Counts a call as under way for as long as this object lives, so the count falls again on
    // every way out of the method.
    struct Busy {
        explicit Busy(FakeRepository& r) : repository(r) {
            const int now = ++repository.busy;
            int seen = repository.mostBusy.load();
            // Raises the maximum without ever lowering it. A failed exchange loads the current
            // value into seen: with now at 2, if another thread has just stored 3, seen becomes 3
            // and the loop ends.
            while (now > seen && !repository.mostBusy.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(repository.callTime);
        }
        ~Busy() { --repository.busy; }
        FakeRepository& repository;
    };
    // Copies each param as well and gives the copy its own list, so that what the caller later
    // does to its entry does not reach the stored one.
    static std::shared_ptr<tavmesh::ResourceDescription> snapshot(const tavmesh::ResourceDescription& entry) {
        auto copy = entry.copy();
        tavmesh::ResourceParamList params;
        for (const auto& param : entry.params()) {
            params.append(param->copy());
        }
        copy->setParams(params);
        return copy;
    }
    mutable std::mutex mutex_;
    QHash<QString, std::shared_ptr<tavmesh::ResourceDescription>> entries_;
    int uids_ = 0;
};

// The screen's side of a room. Flags are written as 0 or 1, so roomChangeProperty(0, true) is
// recorded as "property 0 1".
class RecordingCallback : public RoomCallback {
public:
    void userAskToJoinRomm(const QString& memberAddress) override { calls.add("ask " + memberAddress); }
    void userJoinRoom() override { calls.add(QStringLiteral("join")); }
    void userLeftRoom() override { calls.add(QStringLiteral("left")); }
    void userCloseRoom() override { calls.add(QStringLiteral("close")); }
    void userRejectFromRoom(const QString& memberAddress) override { calls.add("reject " + memberAddress); }
    void ownerHasGone() override { calls.add(QStringLiteral("owner gone")); }
    void receivingData(bool receiving, const QString& talker) override {
        calls.add(QStringLiteral("receiving %1 %2").arg(int(receiving)).arg(talker));
    }
    void roomChangeProperty(int property, bool status) override {
        calls.add(QStringLiteral("property %1 %2").arg(property).arg(int(status)));
    }
    Recorder calls;
};

// Records every call; reports the four options to the callback as the real one does.
class FakeVoice : public VoiceManager {
public:
    FakeVoice(const QString& room, const VoiceIdentity& identity, std::weak_ptr<RoomCallback> callback)
        : address_(MemberAddress::receiver(identity, room)), callback_(std::move(callback)) {}

    QString receiverURL() const override { return address_; }
    QString senderURL() const override { return address_; }
    void launchTheReceiver() override { calls.add(QStringLiteral("launch")); }
    bool addReceivers(const QList<std::shared_ptr<tavmesh::TAVURL>>& receivers) override {
        QStringList names;
        for (const auto& r : receivers) {
            names << r->description();
        }
        // One text for the whole list, its descriptions joined by commas. A search for single
        // additions needs the blank in "addReceiver ", or it finds these as well.
        calls.add("addReceivers " + names.join(QLatin1Char(',')));
        return true;
    }
    bool addReceiver(const std::shared_ptr<tavmesh::TAVURL>& receiver) override {
        calls.add("addReceiver " + receiver->description());
        return true;
    }
    // Kept as state instead of being logged, so member updates do not show up where a test
    // compares the list of calls.
    void setRoomMembers(const QStringList& members) override {
        std::lock_guard lock(mutex_);
        members_ = members;
    }
    QStringList roomMembers() const {
        std::lock_guard lock(mutex_);
        return members_;
    }
    void startSpeaker(bool on) override { calls.add(QStringLiteral("startSpeaker %1").arg(int(on))); }
    bool startMicrophone(bool on) override {
        calls.add(QStringLiteral("startMicrophone %1").arg(int(on)));
        // Switching off succeeds in any case; switching on succeeds only while microphoneWorks is
        // true.
        return !on || microphoneWorks.load();
    }
    // False: talking fails as with no sound device.
    std::atomic<bool> microphoneWorks{true};
    void setIsMicro(bool on) override { set(micro, RoomCallback::kPropertyMicrophone, "micro", on); }
    bool isMicro() const override { return micro; }
    void setIsSpeaker(bool on) override { set(speaker, RoomCallback::kPropertySpeaker, "speaker", on); }
    bool isSpeaker() const override { return speaker; }
    void setIsBip(bool on) override { set(bip, RoomCallback::kPropertyBeeps, "bip", on); }
    bool isBip() const override { return bip; }
    void setIsProximity(bool on) override { set(proximity, RoomCallback::kPropertyProximity, "proximity", on); }
    bool isProximity() const override { return proximity; }
    void stop() override {
        calls.add(QStringLiteral("stop"));
        // From here on the setters still store and log their flags, but the callback hears no more
        // of them.
        callback_.reset();
    }

    Recorder calls;
    std::atomic<bool> micro{false}, speaker{false}, bip{false}, proximity{false};

private:
    // The flag is stored before the callback is told, so a callback that asks for it reads the new
    // value. No mutex is held during that call, which leaves the callback free to call back in.
    void set(std::atomic<bool>& flag, int code, const char* name, bool on) {
        flag = on;
        calls.add(QStringLiteral("%1 %2").arg(QLatin1String(name)).arg(int(on)));
        // The locked pointer keeps the callback alive until the call returns; if it is already
        // gone, the report is skipped.
        if (const auto c = callback_.lock()) {
            c->roomChangeProperty(code, on);
        }
    }
    const QString address_;
    std::weak_ptr<RoomCallback> callback_;
    mutable std::mutex mutex_;
    QStringList members_;
};

class FakeSession : public RoomSession {
public:
    VoiceIdentity identity() const override { return identity_; }
    QString login() const override { return login_; }
    std::shared_ptr<RoomTopic> makeTopic(const QString& roomName) override {
        calls.add("topic " + roomName);
        // The same topic whatever the room's name, so rooms opened one after the other in a
        // session share its id and its log.
        return topic;
    }
    std::shared_ptr<RoomRepository> repository() override { return repository_; }
    void setCurrentRoom(const std::shared_ptr<Room>& room) override {
        std::lock_guard lock(mutex_);
        // The session shares ownership, so a room lives on after the test drops its own pointer,
        // until it is forgotten or replaced here.
        current_ = room;
    }
    void forgetRoom(const Room* room) override {
        std::lock_guard lock(mutex_);
        // Only the current room is forgotten, so a room that ends late does not drop one that has
        // taken its place.
        if (current_.get() == room) {
            current_.reset();
        }
    }
    std::shared_ptr<Room> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

    VoiceIdentity identity_{QStringLiteral("dev1"), QStringLiteral("anna"), QStringLiteral("example.org")};
    QString login_ = QString::fromLatin1(kSharedLogin);
    std::shared_ptr<FakeTopic> topic = std::make_shared<FakeTopic>();
    std::shared_ptr<FakeRepository> repository_ = std::make_shared<FakeRepository>();
    Recorder calls;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Room> current_;
};

} // namespace sondrel::test
