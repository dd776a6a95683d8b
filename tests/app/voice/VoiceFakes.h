/*
 * Lets a test run a StreamingManager with no network, sound hardware or passing time, and look
 * afterwards at what it did. MiddlewareFakes holds the recorded state behind shared pointers and
 * wraps it in the Endpoints given to the manager; RecordingCallback and RecordingRoom take its
 * reports. VoiceHarness ties these together: a test moves the clock or the device, calls the
 * manager, then reads the records. Records guarded by a mutex need that mutex held when they are
 * read directly, which the reading helpers do by handing back a copy or a count.
 */
#pragma once

#include "app/model/RoomCallback.h"
#include "app/model/StreamingManager.h"
#include "communication/AdaptationAction.h"
#include "communication/TavStSender.h"
#include "platform/audio/FakeAudioDevice.h"

#include <QList>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace sondrel::voicetest {

using namespace std::chrono_literals;

// A streaming sender that only records its destinations.
class FakeStSender : public tavmesh::TavStSender {
public:
    FakeStSender() : TavStSender(tavmesh::CommunicationMode::create(3), QStringLiteral("proxySt")) {}
    int addDestinations(const QList<std::shared_ptr<tavmesh::TAVURL>>& destinations,
                        const std::shared_ptr<tavmesh::CommunicationOptions>&) override {
        // The destinations are recorded before the refusal is decided, so a refused call leaves
        // its entries too: one destination refused once and then accepted appears twice in added.
        std::lock_guard lock(mutex);
        for (const auto& d : destinations) {
            added.append(d->description());
        }
        return refuse ? -1 : 0;
    }
    int stopSender() override {
        // Stays true once set. createSender hands out this same object each time, so a sender made
        // after a stop still reads as stopped unless the test clears the flag.
        stopped = true;
        return 0;
    }
    void streamsMayBeLost() override { ++lost; }
    int renewStreams() override {
        ++renewed;
        return 0;
    }
    std::mutex mutex;
    QStringList added;
    std::atomic<bool> refuse{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> lost{0};
    std::atomic<int> renewed{0};
};

struct RecordingCallback : RoomCallback {
    struct Receiving {
        bool on;
        QString talker;
    };
    std::mutex mutex;
    QList<Receiving> receiving;
    QList<std::pair<int, bool>> properties;
    QStringList problems;

    void userAskToJoinRomm(const QString&) override {}
    void userJoinRoom() override {}
    void userLeftRoom() override {}
    void userCloseRoom() override {}
    void userRejectFromRoom(const QString&) override {}
    void receivingData(bool on, const QString& talker) override {
        std::lock_guard lock(mutex);
        receiving.append({on, talker});
    }
    // Each report so far as "YES <talker>" or "NO <talker>" ("nil" for no talker).
    QStringList receivingLog() {
        std::lock_guard lock(mutex);
        QStringList out;
        for (const auto& r : receiving) {
            // Null and empty talkers differ here: a null one reads "NO nil", an empty one "NO "
            // with the trailing space.
            out.append(QStringLiteral("%1 %2").arg(r.on ? "YES" : "NO", r.talker.isNull() ? QStringLiteral("nil") : r.talker));
        }
        return out;
    }
    void roomChangeProperty(int property, bool status) override {
        std::lock_guard lock(mutex);
        properties.append({property, status});
    }
    void voiceDeviceProblem(const QString& problem) override {
        std::lock_guard lock(mutex);
        problems.append(problem);
    }
};

struct RecordingRoom : VoiceRoom {
    // Counted before onConnect runs, so the hook already sees its own announcement: 1 during the
    // first call.
    std::atomic<int> announcements{0};
    // Runs inside the manager's call to connectSelf, on the caller's thread, so a test can act in
    // the middle of an announcement. Set it before that call can come.
    std::function<void()> onConnect;
    void connectSelf() override {
        ++announcements;
        if (onConnect) {
            onConnect();
        }
    }
    // Each report of the voice's reach, in order.
    std::mutex mutex;
    QList<bool> reach;
    void voiceReachable(bool reachable) override {
        std::lock_guard lock(mutex);
        reach.append(reachable);
    }
    QList<bool> reachReports() {
        std::lock_guard lock(mutex);
        return reach;
    }
};

// The middleware, the sound device (ticked by hand) and the clock of a voice manager, faked.
struct MiddlewareFakes {
    std::shared_ptr<tavmesh::platform::audio::FakeAudioDevice> device =
        tavmesh::platform::audio::FakeAudioDevice::create(false);
    std::shared_ptr<FakeStSender> sender = std::make_shared<FakeStSender>();
    std::shared_ptr<std::atomic<int>> sendersMade = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::mutex> sentMutex = std::make_shared<std::mutex>();
    std::shared_ptr<QList<QByteArray>> sent = std::make_shared<QList<QByteArray>>();
    std::shared_ptr<QList<std::shared_ptr<tavmesh::AdaptationAction>>> actions =
        std::make_shared<QList<std::shared_ptr<tavmesh::AdaptationAction>>>();
    std::shared_ptr<std::atomic<std::int64_t>> clockMs = std::make_shared<std::atomic<std::int64_t>>(0);
    // When the queued starts were run again, on the real clock.
    std::shared_ptr<std::mutex> retriesMutex = std::make_shared<std::mutex>();
    std::shared_ptr<QList<std::chrono::steady_clock::time_point>> retries =
        std::make_shared<QList<std::chrono::steady_clock::time_point>>();

    // The lambdas capture copies of the shared pointers, not this, so they stay valid even if the
    // manager keeps them longer than the fakes live.
    StreamingManager::Endpoints endpoints() const {
        StreamingManager::Endpoints e;
        e.queueAction = [actions = actions](const std::shared_ptr<tavmesh::AdaptationAction>& a) {
            // The action is kept and reported as accepted, but not run: whatever it would do
            // happens only if the test takes it from the list and runs it.
            actions->append(a);
            return true;
        };
        e.createSender = [s = sender, made = sendersMade](auto&&...) -> std::shared_ptr<tavmesh::TavStSender> {
            // Every call returns the one shared sender, so only this count tells how often a
            // sender was asked for.
            ++*made;
            return s;
        };
        e.send = [m = sentMutex, out = sent](const std::shared_ptr<tavmesh::TavStSender>&, const QByteArray& p) {
            std::lock_guard lock(*m);
            out->append(p);
        };
        e.retryActions = [m = retriesMutex, out = retries] {
            std::lock_guard lock(*m);
            // Real time, unlike e.now: advance() does not move these stamps, so the gaps between
            // them are the waits that truly passed.
            out->append(std::chrono::steady_clock::now());
        };
        e.audio = [d = device] { return d->backend(); };
        // Read afresh at each call, so an advance() shows at the manager's next look at the clock.
        // It starts at 0 ms, the clock's epoch.
        e.now = [ms = clockMs] { return StreamingManager::Clock::time_point(std::chrono::milliseconds(ms->load())); };
        e.proxy = QStringLiteral("proxy");
        return e;
    }
};

// A voice manager on the fakes, with a recording callback and room.
struct VoiceHarness : MiddlewareFakes {
    std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();
    std::shared_ptr<RecordingRoom> room = std::make_shared<RecordingRoom>();
    std::shared_ptr<StreamingManager> manager;

    static VoiceIdentity identity(const QString& user) { return {QStringLiteral("dev1"), user, QStringLiteral("example.org")}; }

    explicit VoiceHarness(const QString& user = QStringLiteral("anna"), const QString& room = QStringLiteral("lobby")) {
        // The parameter hides the member of the same name: plain room is the room's name,
        // this->room the recording room. The base and the members above are already built here, so
        // endpoints() can be used.
        manager = StreamingManager::create(room, identity(user), callback, this->room, endpoints());
    }
    // Stopped in the destructor's body, while the callback, the room and the fakes still exist,
    // and even if a test holds another pointer to the manager.
    ~VoiceHarness() { manager->stop(); }

    // The literal's unit is converted first: 2s adds 2000, 20ms adds 20.
    void advance(std::chrono::milliseconds by) { *clockMs += by.count(); }
    QList<std::chrono::steady_clock::time_point> retryTimes() {
        std::lock_guard lock(*retriesMutex);
        return *retries;
    }
    int sentCount() {
        std::lock_guard lock(*sentMutex);
        return int(sent->size());
    }
    // Carries the same dev1 and example.org as identity(), as memberOf() does; change them
    // together.
    static QString senderOf(const QString& user, const QString& room = QStringLiteral("lobby")) {
        return QStringLiteral("tavurl://dev1:%1@example.org/sondrel/%2/localSender/").arg(user, room);
    }
    static QString memberOf(const QString& user, const QString& room = QStringLiteral("lobby")) {
        return QStringLiteral("tavurl://dev1:%1@example.org/sondrel/%2/localReceiver/").arg(user, room);
    }
};

} // namespace sondrel::voicetest
