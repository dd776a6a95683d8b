// One member's voice in a process of its own, for the end-to-end voice tests: the room's voice
// manager on the sound device named by $TAVMESH_AUDIO_DEVICE (the fake one in the tests), against
// tavmesh-server's streaming proxy, with naming through a folder shared with the test. Commands,
// one a line on stdin:
//   open <room>             makes the voice manager (beeps, speaker and microphone options on) and
//                           starts its receiver: "up <room>" once the receiver is up
//   members <address>...    the admitted members whose voice is played: "members <n>"
//   add <address>...        destinations of this member's voice: "added yes" or "added no"
//   talk / release          the talk button: "talking yes|no", "released"
//   leave                   stops the voice manager: "left"
//   captured                "captured <n>": 20 ms periods the microphone has been read so far
//   exit                    stops the middleware and ends
// and prints "receiving YES <member address>" and "receiving NO" as talk bursts start and end.
// Usage: tavmesh_voice_peer <naming folder> <proxy URL> <login> <password> <device> <user>
#include "app/model/RoomCallback.h"
#include "app/model/StreamingManager.h"
#include "core/TAVURL.h"
#include "core/TavLogger.h"
#include "core/Tavmesh.h"
#include "platform/audio/FakeAudioDevice.h"
#include "tests/e2e/PeerCommands.h"
#include "tests/support/FakeNaming.h"
#include "tests/support/FileNaming.h"

#include <QCoreApplication>
#include <QRegularExpression>

using namespace tavmesh;
using test::say;

namespace {

constexpr auto kMailDomain = "example.org";

struct PrintingCallback : sondrel::RoomCallback {
    void userAskToJoinRomm(const QString&) override {}
    void userJoinRoom() override {}
    void userLeftRoom() override {}
    void userCloseRoom() override {}
    void userRejectFromRoom(const QString&) override {}
    void receivingData(bool receiving, const QString& talker) override {
        say(receiving ? QStringLiteral("receiving YES ") + talker : QStringLiteral("receiving NO"));
    }
    void roomChangeProperty(int, bool) override {}
    void voiceDeviceProblem(const QString& problem) override {
        say(QStringLiteral("device ") + (problem.isNull() ? QStringLiteral("ok") : problem));
    }
};

struct PrintingRoom : sondrel::VoiceRoom {
    QString name;
    void connectSelf() override { say(QStringLiteral("up ") + name); }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("TAVMESH_PEER_LOG_LEVEL")) {
        TavLogger::setDefaultLevel(qEnvironmentVariable("TAVMESH_PEER_LOG_LEVEL"));
    }
    const QStringList args = app.arguments();
    if (args.size() != 7) {
        say(QStringLiteral("usage: tavmesh_voice_peer <naming> <proxy> <login> <password> <device> <user>"));
        return 2;
    }
    test::NamingInstall naming(std::make_shared<test::FileNaming>(args[1]));
    // The repository on the same server: nothing waits for a name that does not resolve.
    QString repository = args[2];
    repository.replace(QRegularExpression(QStringLiteral("/proxy$")), QStringLiteral("/repository"));
    if (!Tavmesh::instance()->startWithLogin(args[3], args[4], args[5], args[2], repository, QString(), 2, 2,
                                             CommunicationMode::create(3))) {
        say(QStringLiteral("start failed"));
        return 1;
    }
    const sondrel::VoiceIdentity identity{args[5], args[6], QString::fromLatin1(kMailDomain)};
    const auto callback = std::make_shared<PrintingCallback>();
    std::shared_ptr<PrintingRoom> room;
    std::shared_ptr<sondrel::VoiceManager> voice;
    say(QStringLiteral("ready"));

    auto urls = [](const QStringList& words) {
        QList<std::shared_ptr<TAVURL>> out;
        for (qsizetype i = 1; i < words.size(); ++i) {
            if (auto url = TAVURL::create(words[i])) {
                out.append(url);
            }
        }
        return out;
    };
    const int status = test::runPeerCommands(app, [&](const QStringList& words) {
        const QString command = words.value(0);
        if (command == QLatin1String("open") && words.size() == 2) {
            if (voice) {
                voice->stop();
            }
            room = std::make_shared<PrintingRoom>();
            room->name = words[1];
            voice = sondrel::StreamingManager::factory()(words[1], identity, callback, room);
            voice->setIsBip(true);
            voice->setIsSpeaker(true);
            voice->setIsMicro(true);
            voice->startSpeaker(true);
            voice->launchTheReceiver();
        } else if (command == QLatin1String("members") && voice) {
            voice->setRoomMembers(words.mid(1));
            say(QStringLiteral("members %1").arg(words.size() - 1));
        } else if (command == QLatin1String("add") && voice) {
            say(voice->addReceivers(urls(words)) ? QStringLiteral("added yes") : QStringLiteral("added no"));
        } else if (command == QLatin1String("talk") && voice) {
            say(voice->startMicrophone(true) ? QStringLiteral("talking yes") : QStringLiteral("talking no"));
        } else if (command == QLatin1String("release") && voice) {
            voice->startMicrophone(false);
            say(QStringLiteral("released"));
        } else if (command == QLatin1String("leave") && voice) {
            voice->stop();
            voice.reset();
            say(QStringLiteral("left"));
        } else if (command == QLatin1String("captured")) {
            say(QStringLiteral("captured %1").arg(platform::audio::FakeAudioDevice::shared()->capturedPeriods()));
        } else {
            say(QStringLiteral("unknown ") + words.join(QLatin1Char(' ')));
        }
    });
    if (voice) {
        voice->stop();
    }
    return status;
}
