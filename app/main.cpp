/*
 * Chooses what the program does from its command line and sets up the windowed run. Requests for
 * the sound check, the login certificate or help are found by scanning argv by hand before an
 * application object exists; they run on a QCoreApplication and end there, so they need no
 * display. Otherwise main builds a QApplication, parses the options, applies the profile, opens
 * the log, installs the quit signals and creates the AppDelegate with the drivers and connections
 * that act on it. The delegate is launched last, and the event loop's result becomes the exit
 * code.
 */
#include "app/model/AppSettings.h"
#include "app/model/ApplicationLog.h"
#include "app/model/GlobalClass.h"
#include "app/model/PersonalLogin.h"
#include "app/model/Room.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/ApplicationProfile.h"
#include "app/ui/Localizable.h"
#include "app/ui/LoginViewController.h"
#include "app/ui/NameCheck.h"
#include "app/ui/ScreenshotDriver.h"
#include "app/ui/SelfTestDriver.h"
#include "platform/audio/AudioBackend.h"
#include "platform/log/LogSink.h"
#include "platform/runloop/QuitSignals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPoint>
#include <QPushButton>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

constexpr const char* kProfileOption = "profile";
constexpr const char* kDeviceIDOption = "device-id";
constexpr const char* kSelfTestOption = "self-test";
constexpr const char* kSignInAsOption = "sign-in-as";
constexpr const char* kScreenshotsOption = "screenshots";
constexpr const char* kCheckAudioOption = "check-audio";
constexpr const char* kWindowPositionOption = "window-position";
constexpr const char* kVerboseOption = "verbose";

// On SIGTERM, SIGINT or SIGHUP the program ends as the window's close ends it, leaving its room
// first, but within this time whatever the server does.
constexpr std::chrono::seconds kQuitDeadline{5};
constexpr const char* kQuitLine = "Ending on signal %1: leaving the room first";
// The [WARN] tag matters on a terminal that is not verbose, which shows only warnings and errors.
constexpr const char* kInUseLine = "[WARN] - %1";

// --check-audio: whether the sound device opens, without a window (scripts/demo asks once).
int checkAudio(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Sondrel"));
    // A null text means that the device opened. A problem both fills the printed line and turns
    // the exit code into 1, so a script can branch on the code without reading the output.
    const QString problem = tavmesh::platform::audio::AudioBackend::check();
    std::printf("sound device: %s\n", problem.isNull() ? "works" : qPrintable(problem));
    return problem.isNull() ? 0 : 1;
}

constexpr const char* kLoginCertificateOption = "login-certificate";

// Writes the certificate of this profile's own login for the name to stdout, making its key pair
// the first time; the sign-in screen then offers the name. Without a window, so that a script can
// run it before the windows open.
int printLoginCertificate(const QString& name) {
    QString error;
    // The settings are needed for their mail domain, which loginOf takes along with the name.
    const auto settings = sondrel::AppSettings::load(&error);
    if (!settings) {
        std::fprintf(stderr, "sondrel: %s\n", qPrintable(error));
        return 1;
    }
    // The name is checked before loginOf sees it. A refused name leaves login null, and a null
    // from loginOf itself would end in the same message below.
    const QString login = sondrel::NameCheck::checkSytax(name) ? sondrel::PersonalLogin::loginOf(name, settings->mailDomain)
                                                               : QString();
    if (login.isNull()) {
        std::fprintf(stderr, "sondrel: a name holds only letters, digits, \"-\" and \"_\"\n");
        return 1;
    }
    const QByteArray pem = sondrel::PersonalLogin::certificate(login, &error);
    if (pem.isEmpty()) {
        std::fprintf(stderr, "sondrel: %s\n", qPrintable(error));
        return 1;
    }
    // Only the certificate goes to stdout; the explanation and every error go to stderr, so the
    // output can be redirected straight into a .pem file.
    std::fwrite(pem.constData(), 1, size_t(pem.size()), stdout);
    std::fprintf(stderr, "sondrel: this profile's key for %s is kept in its key store; the server takes the "
                         "certificate above as \"%s.pem\" in its userCertificates folder\n",
                 qPrintable(login), qPrintable(login));
    // Reached only once the certificate has been written, so a refused name or a failed key never
    // becomes the remembered one. It keeps the bare name, not the login built from it.
    sondrel::GlobalClass::sharedGlobalClass()->storeLastUsernameInHistoryWithString(name);
    return 0;
}

// Looks for the option without a parser, because the answer decides which application object is
// built, and the parser runs on that object. It takes both spellings, "--login-certificate NAME"
// and "--login-certificate=NAME"; the added '=' keeps a longer option that merely begins with the
// same letters from matching.
bool asksForLoginCertificate(int argc, char** argv) {
    const QByteArray option = QByteArray("--") + kLoginCertificateOption;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == option || argument.startsWith(option + '=')) {
            return true;
        }
    }
    return false;
}

// Shared by the certificate command and the windowed program, so that both accept the same profile
// options and --help lists the certificate option too.
void addProfileOptions(QCommandLineParser& parser) {
    parser.addOption({QLatin1String(kProfileOption),
                      QStringLiteral("Keeps this window's data (keys, defaults, device id) in its own folder."),
                      QStringLiteral("NAME")});
    parser.addOption({QLatin1String(kDeviceIDOption), QStringLiteral("The device id, instead of the kept one."),
                      QStringLiteral("ID")});
    parser.addOption({QLatin1String(kLoginCertificateOption),
                      QStringLiteral("Prints the certificate of this profile's own login for NAME (making its key "
                                     "the first time) for the server's userCertificates folder, and ends."),
                      QStringLiteral("NAME")});
}

// Has to run before anything asks ApplicationProfile for its folder or whether it is in use, since
// both answers concern the profile chosen here. Without --profile the name handed on is a null
// text. On failure the reason is already printed, and the caller only has to end.
bool applyProfile(const QCommandLineParser& parser) {
    QString error;
    const QString profile = parser.isSet(QLatin1String(kProfileOption)) ? parser.value(QLatin1String(kProfileOption))
                                                                        : QString();
    if (!sondrel::ApplicationProfile::apply(profile, parser.value(QLatin1String(kDeviceIDOption)), &error)) {
        std::fprintf(stderr, "sondrel: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

// "X,Y" in whole pixels; nullopt for anything else.
std::optional<QPoint> windowPosition(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(','));
    bool xOk = false;
    bool yOk = false;
    // value() gives an empty text for a part that is not there, so "120" fails in toInt instead of
    // reading past the list. "120, 40" becomes (120, 40) because the parts are trimmed, negative
    // numbers pass, and "1,2,3" is refused by the count of parts.
    const int x = parts.value(0).trimmed().toInt(&xOk);
    const int y = parts.value(1).trimmed().toInt(&yOk);
    if (parts.size() != 2 || !xOk || !yOk) {
        return std::nullopt;
    }
    return QPoint(x, y);
}

// Every option of the windowed program, for its parser and for --help.
void addWindowOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral("Push-to-talk voice rooms."));
    parser.addHelpOption();
    addProfileOptions(parser);
    parser.addOption({QLatin1String(kSelfTestOption),
                      QStringLiteral("Runs one side of the scripted session: owner or joiner, in the named room."),
                      QStringLiteral("ROLE:ROOM:USER")});
    parser.addOption({QLatin1String(kSignInAsOption), QStringLiteral("Signs in with this name once the window shows."),
                      QStringLiteral("NAME")});
    parser.addOption({QLatin1String(kScreenshotsOption),
                      QStringLiteral("Walks through every screen and saves a picture of each into FOLDER."),
                      QStringLiteral("FOLDER:ROOM")});
    // Listed for --help and so that the parser knows it; main acts on it before a parser exists.
    parser.addOption({QLatin1String(kCheckAudioOption), QStringLiteral("Says whether the sound device opens, and exits.")});
    parser.addOption({QLatin1String(kWindowPositionOption),
                      QStringLiteral("Opens the window with its top-left corner at X,Y on the screen."),
                      QStringLiteral("X,Y")});
    parser.addOption({QLatin1String(kVerboseOption),
                      QStringLiteral("Prints the whole log on the terminal, not only its warnings and errors.")});
}

// Help is text on the terminal: it needs no display, which the window's application does.
bool asksForHelp(int argc, char** argv) {
    // Scans by hand for the same reason as asksForLoginCertificate: the kind of application object
    // must be settled before parsing.
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "-h" || argument == "--help" || argument == "-?" || argument == "--help-all") {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Started before anything else, so the times a self-test takes from it include the whole
    // start-up.
    QElapsedTimer launch;
    launch.start();
    // Comes first, so the sound check wins over every other option and touches neither profile nor
    // log.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0 && std::strcmp(argv[i] + 2, kCheckAudioOption) == 0) {
            return checkAudio(argc, argv);
        }
    }
    if (asksForLoginCertificate(argc, argv)) {
        QCoreApplication command(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Sondrel"));
        QCommandLineParser parser;
        // This parser knows only help and the profile options, so process() ends the program with
        // an error when a window option such as --verbose is given along with the certificate.
        parser.addHelpOption();
        addProfileOptions(parser);
        parser.process(command);
        // Exit code 2 stands for a command line or profile that cannot be used; 1 is for a command
        // that was understood but could not be carried out.
        if (!applyProfile(parser)) {
            return 2;
        }
        // It may make the key and writes the user defaults, which a window on the profile holds too.
        if (sondrel::ApplicationProfile::isInUse()) {
            std::fprintf(stderr, "sondrel: %s\n", qPrintable(sondrel::ApplicationProfile::inUseMessage()));
            return 1;
        }
        return printLoginCertificate(parser.value(QLatin1String(kLoginCertificateOption)));
    }
    if (asksForHelp(argc, argv)) {
        QCoreApplication command(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Sondrel"));
        QCommandLineParser parser;
        addWindowOptions(parser);
        // For a help option process() prints the text and ends the program itself, without coming
        // back here.
        parser.process(command);
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sondrel"));

    QCommandLineParser parser;
    addWindowOptions(parser);
    parser.process(app);

    if (!applyProfile(parser)) {
        return 2;
    }
    // A second program on a profile writes nothing into it, its log file included: the sign-in
    // screen says why it does not sign in, and so does the terminal.
    const bool inUse = sondrel::ApplicationProfile::isInUse();
    // A null folder tells ApplicationLog to keep no file and to make no folder. The profile must
    // be applied by now, as its folder is where the log goes.
    sondrel::ApplicationLog::open(inUse ? QString() : sondrel::ApplicationProfile::folder(),
                                  parser.isSet(QLatin1String(kVerboseOption)));
    if (inUse) {
        // Written after the log is open, so the line goes through the sinks just set up. Unlike
        // the certificate command, the windowed program carries on here and shows its window.
        tavmesh::platform::LogSink::write(QString::fromLatin1(kInUseLine).arg(sondrel::ApplicationProfile::inUseMessage()));
    }
    QString error;
    sondrel::Localizable::installTranslations();

    // The result is held in a variable of main declared before the delegate, so it is still there
    // while the delegate is destroyed.
    const auto quitSignals = tavmesh::platform::QuitSignals::install(
        [](int number) {
            tavmesh::platform::LogSink::write(QString::fromLatin1(kQuitLine).arg(number));
            // The application's end then leaves the room (AppDelegate::applicationWillTerminate).
            QCoreApplication::exit(tavmesh::platform::QuitSignals::kExitCodeBase + number);
        },
        kQuitDeadline);

    sondrel::AppDelegate delegate;
    // This and the two driver options are checked before the delegate launches, so a malformed
    // value ends the program with code 2 and no window opens.
    if (parser.isSet(QLatin1String(kWindowPositionOption))) {
        const auto position = windowPosition(parser.value(QLatin1String(kWindowPositionOption)));
        if (!position) {
            std::fprintf(stderr, "sondrel: the window position takes X,Y in pixels\n");
            return 2;
        }
        delegate.setWindowPosition(*position);
    }
    // Both drivers are given the delegate's address. Being declared after it, they are destroyed
    // before it.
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
    // The scripted runs take precedence: with a self-test or a screenshot walk the name is
    // ignored.
    if (parser.isSet(QLatin1String(kSignInAsOption)) && !selfTest && !screenshots) {
        const QString name = parser.value(QLatin1String(kSignInAsOption));
        // Connected before the launch below, so that the first sign-in screen is not missed. The
        // name is captured by value because it ends with this block, while the delegate lives
        // until main returns. The connection stays in place, so each later signInScreenShown signs
        // in again.
        QObject::connect(&delegate, &sondrel::AppDelegate::signInScreenShown, &delegate, [&delegate, name] {
            // The cast gives null when another screen is the root widget, and then nothing is
            // filled in or clicked.
            if (auto* login = qobject_cast<sondrel::LoginViewController*>(delegate.window()->rootWidget())) {
                login->loginEntry()->setText(name);
                login->submitButton()->click();
            }
        });
    }
    delegate.didFinishLaunchingWithOptions();
    return QApplication::exec();
}
