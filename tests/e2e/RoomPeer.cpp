// One member of Sondrel's rooms in a process of its own, for the end-to-end room tests: signs in
// as the application does (the settings file "sondrel.plist" and "tavmesh.plist" from the
// resources folder), opens rooms through the session object, and follows commands read line by
// line from stdin:
//   signin <user> <device>   signs in as the application does: "signed in <login>" or "sign-in failed <why>";
//                            the device "kept" is the id the support folder keeps, as a profile's is;
//                            with personal logins and $TAVMESH_E2E_USER_CERTIFICATES, first makes the
//                            person's key and writes its certificate there as "<login>.pem"
//   keepalive <ms>           the keep-alive period of rooms opened later: "keepalive <ms>"
//   lease <s>                the lease of the room entries written later: "lease <s>"
//   answer ask|admit|reject  what the owner does with a join request (ask: only report it): "answer <how>"
//   open <room>              leaves the current room, if any, and opens this one:
//                            "opened owner|joiner <member address>", "open failed name taken",
//                            "open failed no room" or "open failed"
//   state                    "state owner=<0|1> authorized=<0|1> private=<0|1> alive=<0|1> torn=<0|1>",
//                            or "state none"
//   members                  "members <address>,<address>,..." as the room knows them, or "members none"
//   private <0|1>            sets the room's private flag: "private <0|1>"
//   admit <address>          the owner admits: "admitted"
//   reject <address>         the owner refuses or removes: "rejected yes|no"
//   leave                    leaves the room: "left"
//   talk / release           the talk button: "talking yes|no", "released"
//   captured                 "captured <n>": 20 ms periods the microphone has been read so far
//   heldup                   "heldup <ms>": the longest the machine held up a thread of this process
//                            since the last ask (StallWatch, watching from the first ask on)
//   log [verbose]            opens the program's log in the support folder, as the program does:
//                            "log <file>"
//   exit                     stops the middleware and ends
// and prints, as they come, "callback <what> [...]" for each call of the room's callback
// ("ask <address>", "join", "left", "close", "reject <address>", "noanswer", "ownergone",
// "property <code> <0|1>", "reachable <0|1>"), "notification <key> <arguments>" for each local
// notification (the room's texts untranslated: their key, then what fills them), and
// "timing <name> <ms>" lines for the benchmark.
// A joiner waits $TAVMESH_E2E_JOIN_WAIT_MS for the owner's answer when set, else as the application.
// The sound device is the one $TAVMESH_AUDIO_DEVICE names (the fake one in the tests, its signal
// and recording files in $TAVMESH_AUDIO_FAKE_SIGNAL and $TAVMESH_AUDIO_FAKE_RECORD).
// Usage: sondrel_room_peer
#include "app/model/AppSettings.h"
#include "app/model/ApplicationLog.h"
#include "app/model/GlobalClass.h"
#include "app/model/KeptDeviceID.h"
#include "app/model/LocalizedText.h"
#include "app/model/PersonalLogin.h"
#include "app/model/Room.h"
#include "app/model/RoomCallback.h"
#include "app/model/SignIn.h"
#include "core/Tavmesh.h"
#include "platform/Paths.h"
#include "platform/audio/FakeAudioDevice.h"
#include "platform/notify/LocalNotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "tests/e2e/PeerCommands.h"
#include "tests/e2e/StallWatch.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QStringList>
#include <QTranslator>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

using namespace tavmesh;
using test::say;

namespace {

enum class Answer { Ask, Admit, Reject };

class PrintingCallback : public sondrel::RoomCallback {
public:
    std::atomic<Answer> answer{Answer::Ask};
    std::function<void(const QString&)> onAsk;

    void userAskToJoinRomm(const QString& memberAddress) override {
        say(QStringLiteral("callback ask ") + memberAddress);
        if (answer.load() != Answer::Ask && onAsk) {
            onAsk(memberAddress);
        }
    }
    void userJoinRoom() override { say(QStringLiteral("callback join")); }
    void userLeftRoom() override { say(QStringLiteral("callback left")); }
    void userCloseRoom() override { say(QStringLiteral("callback close")); }
    void userRejectFromRoom(const QString& memberAddress) override {
        say(QStringLiteral("callback reject ") + memberAddress);
    }
    void ownerDoesNotAnswer() override { say(QStringLiteral("callback noanswer")); }
    void ownerHasGone() override { say(QStringLiteral("callback ownergone")); }
    void receivingData(bool receiving, const QString& talker) override {
        say(QStringLiteral("callback receiving %1 %2").arg(int(receiving)).arg(talker));
    }
    void roomChangeProperty(int property, bool status) override {
        say(QStringLiteral("callback property %1 %2").arg(property).arg(int(status)));
    }
    void serverReachable(bool reachable) override {
        say(QStringLiteral("callback reachable %1").arg(int(reachable)));
    }
};

using Command = std::function<void(const QStringList& words)>;

class PrintingPresenter : public platform::LocalNotificationPresenter {
public:
    bool present(const platform::LocalNotification& notification) override {
        say(QStringLiteral("notification ") + notification.alertBody.trimmed());
        return true;
    }
};

// Every text of the room's is its key followed by its first two arguments.
class KeyTranslator : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override {
        (void)disambiguation;
        (void)n;
        if (qstrcmp(context, sondrel::LocalizedText::kContext) != 0) {
            return {};
        }
        return QString::fromLatin1(sourceText) + QStringLiteral(" %1$@ %2$@");
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    KeyTranslator texts;
    QCoreApplication::installTranslator(&texts);
    platform::LocalNotificationCenter::setPresenter(std::make_shared<PrintingPresenter>());
    if (const qint64 wait = qEnvironmentVariableIntValue("TAVMESH_E2E_JOIN_WAIT_MS"); wait > 0) {
        sondrel::Room::setJoinTimes({std::chrono::milliseconds(wait), sondrel::Room::joinTimes().retryPeriod});
    }
    const auto session = sondrel::GlobalClass::sharedGlobalClass();
    const auto callback = std::make_shared<PrintingCallback>();
    std::shared_ptr<sondrel::Room> room;
    // The owner's answer runs on the main thread, as the screen's would.
    PrintingCallback* const answering = callback.get();
    callback->onAsk = [&room, answering](const QString& address) {
        platform::performOnMainThread([&room, answering, address] {
            if (!room) {
                return;
            }
            if (answering->answer.load() == Answer::Admit) {
                room->addUser(address);
            } else {
                room->rejectUser(address);
            }
        });
    };
    const auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };

    QHash<QString, Command> commands;
    commands.insert("signin", [&](const QStringList& words) {
        if (words.size() != 3) {
            say(QStringLiteral("sign-in failed"));
            return;
        }
        // A person of their own: the key is made here and its certificate handed to the server's
        // folder, as the run command does before a window opens.
        const QString certificates = qEnvironmentVariable("TAVMESH_E2E_USER_CERTIFICATES");
        const auto settings = sondrel::AppSettings::load();
        if (!certificates.isEmpty() && settings && !settings->sharedLogin()) {
            const QString login = sondrel::PersonalLogin::loginOf(words[1], settings->mailDomain);
            QString error;
            const QByteArray pem = sondrel::PersonalLogin::certificate(login, &error);
            QFile file(certificates + QLatin1Char('/') + login + QStringLiteral(".pem"));
            if (pem.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(pem) != pem.size()) {
                say(QStringLiteral("sign-in failed no certificate ") + error);
                return;
            }
        }
        QString device = words[2];
        if (device == QLatin1String("kept")) {
            QString error;
            device = sondrel::KeptDeviceID::readOrMake(platform::Paths::applicationSupportDir(), &error);
            if (device.isEmpty()) {
                say(QStringLiteral("sign-in failed no device id ") + error);
                return;
            }
        }
        const auto start = std::chrono::steady_clock::now();
        const sondrel::SignIn::Outcome outcome = sondrel::SignIn::start(words[1], device);
        if (!outcome.signedIn) {
            say(QStringLiteral("sign-in failed ") + outcome.reason);
            return;
        }
        session->storeLastUsernameInHistoryWithString(words[1]);
        say(QStringLiteral("timing signin %1").arg(since(start), 0, 'f', 3));
        say(QStringLiteral("signed in ") + outcome.login);
    });
    commands.insert("keepalive", [&](const QStringList& words) {
        sondrel::Room::setKeepAlivePeriod(std::chrono::milliseconds(words.value(1).toLongLong()));
        say(QStringLiteral("keepalive ") + words.value(1));
    });
    commands.insert("lease", [&](const QStringList& words) {
        sondrel::Room::setLeaseSeconds(words.value(1).toInt());
        say(QStringLiteral("lease ") + words.value(1));
    });
    commands.insert("answer", [&](const QStringList& words) {
        const QString how = words.value(1);
        callback->answer = how == QLatin1String("admit")    ? Answer::Admit
                           : how == QLatin1String("reject") ? Answer::Reject
                                                            : Answer::Ask;
        say(QStringLiteral("answer ") + how);
    });
    commands.insert("open", [&](const QStringList& words) {
        if (room && !room->isTornDown()) {
            room->leaveRoom();
        }
        room.reset();
        const auto start = std::chrono::steady_clock::now();
        sondrel::Room::OpenFailure failure = sondrel::Room::OpenFailure::None;
        room = sondrel::Room::initWithChannelName(words.value(1), callback, &failure);
        if (!room) {
            say(failure == sondrel::Room::OpenFailure::NameTaken ? QStringLiteral("open failed name taken")
                : failure == sondrel::Room::OpenFailure::NoRoom  ? QStringLiteral("open failed no room")
                                                                 : QStringLiteral("open failed"));
            return;
        }
        session->setRoomToHistory(words.value(1));
        say(QStringLiteral("timing open %1").arg(since(start), 0, 'f', 3));
        say(QStringLiteral("opened %1 %2")
                .arg(room->isOwner() ? QStringLiteral("owner") : QStringLiteral("joiner"), room->getCurrentUserURL()));
    });
    commands.insert("state", [&](const QStringList&) {
        if (!room) {
            say(QStringLiteral("state none"));
            return;
        }
        say(QStringLiteral("state owner=%1 authorized=%2 private=%3 alive=%4 torn=%5")
                .arg(int(room->isOwner()))
                .arg(int(room->isAuthorized()))
                .arg(int(room->isPrivate()))
                .arg(int(room->isAlive()))
                .arg(int(room->isTornDown())));
    });
    commands.insert("members", [&](const QStringList&) {
        if (!room) {
            say(QStringLiteral("members none"));
            return;
        }
        QStringList names;
        for (const auto& member : room->members()) {
            names << member->name();
        }
        say(QStringLiteral("members ") + names.join(QLatin1Char(',')));
    });
    commands.insert("private", [&](const QStringList& words) {
        if (room) {
            room->setIsPrivate(words.value(1) == QLatin1String("1"));
        }
        say(QStringLiteral("private ") + words.value(1));
    });
    commands.insert("admit", [&](const QStringList& words) {
        if (room) {
            room->addUser(words.value(1));
        }
        say(QStringLiteral("admitted"));
    });
    commands.insert("reject", [&](const QStringList& words) {
        say(room && room->rejectUser(words.value(1)) ? QStringLiteral("rejected yes") : QStringLiteral("rejected no"));
    });
    commands.insert("leave", [&](const QStringList&) {
        if (room) {
            room->leaveRoom();
        }
        say(QStringLiteral("left"));
    });
    commands.insert("talk", [&](const QStringList&) {
        say(room && room->startMicrophone(true) ? QStringLiteral("talking yes") : QStringLiteral("talking no"));
    });
    commands.insert("release", [&](const QStringList&) {
        if (room) {
            room->startMicrophone(false);
        }
        say(QStringLiteral("released"));
    });
    commands.insert("captured", [&](const QStringList&) {
        say(QStringLiteral("captured %1").arg(platform::audio::FakeAudioDevice::shared()->capturedPeriods()));
    });
    std::unique_ptr<test::StallWatch> stalls;
    commands.insert("heldup", [&](const QStringList&) {
        if (!stalls) {
            stalls = std::make_unique<test::StallWatch>();
        }
        say(QStringLiteral("heldup %1").arg(stalls->takeLongestMs(), 0, 'f', 1));
    });

    commands.insert("log", [&](const QStringList& words) {
        const QString folder = platform::Paths::applicationSupportDir();
        sondrel::ApplicationLog::open(folder, words.value(1) == QLatin1String("verbose"));
        say(QStringLiteral("log ") + sondrel::ApplicationLog::filePath(folder));
    });

    say(QStringLiteral("ready"));
    const int status = test::runPeerCommands(app, [&](const QStringList& words) {
        const auto command = commands.constFind(words.value(0));
        if (command == commands.constEnd()) {
            say(QStringLiteral("unknown ") + words.join(QLatin1Char(' ')));
            return;
        }
        (*command)(words);
    });
    room.reset();
    return status;
}
