#include "app/model/Room.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/ApplicationProfile.h"
#include "app/ui/Localizable.h"
#include "app/ui/LoginViewController.h"
#include "app/ui/ScreenshotDriver.h"
#include "app/ui/SelfTestDriver.h"
#include "platform/audio/AudioBackend.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kProfileOption = "profile";
constexpr const char* kDeviceIDOption = "device-id";
constexpr const char* kSelfTestOption = "self-test";
constexpr const char* kSignInAsOption = "sign-in-as";
constexpr const char* kScreenshotsOption = "screenshots";
constexpr const char* kCheckAudioOption = "check-audio";

// --check-audio: whether the sound device opens, without a window (scripts/demo asks once).
int checkAudio(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Sondrel"));
    const QString problem = tavmesh::platform::audio::AudioBackend::check();
    std::printf("sound device: %s\n", problem.isNull() ? "works" : qPrintable(problem));
    return problem.isNull() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer launch;
    launch.start();
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0 && std::strcmp(argv[i] + 2, kCheckAudioOption) == 0) {
            return checkAudio(argc, argv);
        }
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sondrel"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Push-to-talk voice rooms."));
    parser.addHelpOption();
    parser.addOption({QLatin1String(kProfileOption),
                      QStringLiteral("Keeps this window's data (keys, defaults, device id) in its own folder."),
                      QStringLiteral("NAME")});
    parser.addOption({QLatin1String(kDeviceIDOption), QStringLiteral("The device id, instead of the kept one."),
                      QStringLiteral("ID")});
    parser.addOption({QLatin1String(kSelfTestOption),
                      QStringLiteral("Runs one side of the scripted session: owner or joiner, in the named room."),
                      QStringLiteral("ROLE:ROOM:USER")});
    parser.addOption({QLatin1String(kSignInAsOption), QStringLiteral("Signs in with this name once the window shows."),
                      QStringLiteral("NAME")});
    parser.addOption({QLatin1String(kScreenshotsOption),
                      QStringLiteral("Walks through every screen and saves a picture of each into FOLDER."),
                      QStringLiteral("FOLDER:ROOM")});
    parser.addOption({QLatin1String(kCheckAudioOption), QStringLiteral("Says whether the sound device opens, and exits.")});
    parser.process(app);

    QString error;
    const QString profile = parser.isSet(QLatin1String(kProfileOption)) ? parser.value(QLatin1String(kProfileOption))
                                                                        : QString();
    if (!sondrel::ApplicationProfile::apply(profile, parser.value(QLatin1String(kDeviceIDOption)), &error)) {
        std::fprintf(stderr, "sondrel: %s\n", qPrintable(error));
        return 2;
    }
    sondrel::Localizable::installTranslations();

    sondrel::AppDelegate delegate;
    std::unique_ptr<sondrel::SelfTestDriver> selfTest;
    if (parser.isSet(QLatin1String(kSelfTestOption))) {
        selfTest = sondrel::SelfTestDriver::create(parser.value(QLatin1String(kSelfTestOption)), &delegate, launch,
                                                   &error);
        if (!selfTest) {
            std::fprintf(stderr, "sondrel: %s\n", qPrintable(error));
            return 2;
        }
    }
    std::unique_ptr<sondrel::ScreenshotDriver> screenshots;
    if (parser.isSet(QLatin1String(kScreenshotsOption))) {
        screenshots = sondrel::ScreenshotDriver::create(parser.value(QLatin1String(kScreenshotsOption)), &delegate,
                                                        &error);
        if (!screenshots) {
            std::fprintf(stderr, "sondrel: %s\n", qPrintable(error));
            return 2;
        }
    }
    if (parser.isSet(QLatin1String(kSignInAsOption)) && !selfTest && !screenshots) {
        const QString name = parser.value(QLatin1String(kSignInAsOption));
        QObject::connect(&delegate, &sondrel::AppDelegate::signInScreenShown, &delegate, [&delegate, name] {
            if (auto* login = qobject_cast<sondrel::LoginViewController*>(delegate.window()->rootWidget())) {
                login->loginEntry()->setText(name);
                login->submitButton()->click();
            }
        });
    }
    delegate.didFinishLaunchingWithOptions();
    return QApplication::exec();
}
