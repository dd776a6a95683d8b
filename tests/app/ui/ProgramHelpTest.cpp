// The program's help is text on the terminal, given without a display.
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

namespace sondrel::test {
namespace {

#ifdef SONDREL_PROGRAM
// Starts the built program with --help alone, in an environment stripped of its display settings,
// and expects a normal end and the options on standard output.
TEST(ProgramHelp, HelpNeedsNoDisplayAndNamesEveryOption) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // A platform set for the test run, such as offscreen, would otherwise stand in for the missing
    // display.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(SONDREL_PROGRAM), {QStringLiteral("--help")});
    ASSERT_TRUE(program.waitForFinished(30000));
    // Checked first because the exit code means nothing after a crash.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const QByteArray help = program.readAllStandardOutput();
    // Kept by hand: a new option is checked only once it is added here.
    for (const char* option : {"--profile", "--login-certificate", "--self-test", "--sign-in-as", "--screenshots",
                               "--check-audio", "--window-position", "--verbose"}) {
        EXPECT_TRUE(help.contains(option)) << option;
    }
}
#endif

} // namespace
} // namespace sondrel::test
