/*
 * Turns a mail draft into the argument list of an external mail program and starts that program.
 * The tests first check the list by itself, both its exact order and the recipients that make the
 * whole draft be refused. The last one puts a small script in the program's place, which records
 * the arguments it receives, so that the complete path through handOff can be compared with the
 * draft.
 */
#include "platform/compose/DesktopMail.h"

#include "tests/support/EventLoopWait.h"
#include "tests/support/QtPrinters.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tavmesh::platform;

namespace {

MailDraft draftTo(const QStringList& to) {
    MailDraft draft;
    draft.toRecipients = to;
    return draft;
}

} // namespace

// Options come first, each followed by its value, and the To addresses come last with no option
// before them. Of the three attachments only the one with an absolute path is passed on; the other
// two are left out without failing the call.
TEST(DesktopMailTest, ArgumentsCarryEveryPartOfTheDraftAsItsOwnArgument) {
    MailDraft draft = draftTo({QStringLiteral("ann@example.org"), QStringLiteral("o.brien+tag@example.org")});
    draft.ccRecipients = {QStringLiteral("cc@example.org")};
    draft.bccRecipients = {QStringLiteral("bcc@example.org"), QStringLiteral("zoë@exämple.de")};
    // It looks like an option and like shell commands, but as a single argument right after
    // --subject it remains plain text.
    draft.subject = QStringLiteral("--body sneaky; $(rm -rf ~)");
    draft.body = QStringLiteral("line 1\nline 2 & 'quoted'");
    draft.attachments = {{"x", "text/plain", "notes.txt", "/home/u/Documents/notes.txt"},
                         {"y", "text/plain", "relative.txt", "relative.txt"},
                         {"z", "text/plain", "unplaced.txt", QString()}};
    const auto args = DesktopMail::arguments(draft, nullptr);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (QStringList{"--utf8", "--cc", "cc@example.org", "--bcc", "bcc@example.org", "--bcc",
                                  "zoë@exämple.de", "--subject", "--body sneaky; $(rm -rf ~)", "--body",
                                  "line 1\nline 2 & 'quoted'", "--attach", "/home/u/Documents/notes.txt",
                                  "ann@example.org", "o.brien+tag@example.org"}));

    // Empty texts are left out rather than passed as empty values.
    EXPECT_EQ(*DesktopMail::arguments(draftTo({QStringLiteral("a@b.c")}), nullptr),
              (QStringList{"--utf8", "a@b.c"}));
}

// To addresses stand bare on the command line, so one with a leading dash would be read as an
// option. Characters such as ?, comma, # and % have a meaning in mailto links and could add fields
// or further recipients.
TEST(DesktopMailTest, RecipientsThatAreNotPlainAddressesAreRefused) {
    for (const QString bad : {"-x@example.org", "--attach=/etc/passwd", "a@b.c?attach=/etc/passwd", "mailto:a@b.c",
                              "a@b.c,evil@d.e", "o'hara@b.c", "a b@c.d", "a@b.c#x", "a%40b@c.d", "", "no-at-sign",
                              "a@b@c.d", "@b.c", "a@"}) {
        // Fields 0, 1 and 2 are To, Cc and Bcc. The draft also holds a good recipient, so the
        // refusal and the quoted text in the error must come from the bad one.
        for (int field = 0; field < 3; ++field) {
            MailDraft draft = draftTo({QStringLiteral("fine@example.org")});
            (field == 0 ? draft.toRecipients : field == 1 ? draft.ccRecipients : draft.bccRecipients).append(bad);
            QString error;
            EXPECT_FALSE(DesktopMail::arguments(draft, &error)) << bad.toStdString() << " in field " << field;
            EXPECT_TRUE(error.contains(QLatin1Char('"') + bad + QLatin1Char('"'))) << error.toStdString();
        }
    }
}

TEST(DesktopMailTest, HandOffStartsTheProgramWithoutAShell) {
    QTemporaryDir dir;
    const QString program = dir.path() + QStringLiteral("/mail-program");
    const QString record = dir.path() + QStringLiteral("/args");
    {
        // The inner block closes the script before it is run; Linux refuses to execute a file that
        // is still open for writing.
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Each argument on a line of its own, written whole before the file appears.
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.part' && mv '%1.part' '%1'\n")
                         .arg(record)
                         .toUtf8());
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    MailDraft draft = draftTo({QStringLiteral("ann@example.org")});
    // If a shell ever saw this subject, it would run both touch commands and leave files in the
    // directory.
    draft.subject = QStringLiteral("$(touch %1/pwned) `touch %1/pwned2`").arg(dir.path());
    const DesktopMail mail(program);
    ASSERT_TRUE(mail.isAvailable());
    QString error;
    ASSERT_TRUE(mail.handOff(draft, &error)) << error.toStdString();
    // A successful hand-off does not mean that the program has finished, so the test waits for the
    // record. The script renames it into place, so once it exists it is complete.
    ASSERT_TRUE(tavmesh::test::waitUntil([&] { return QFile::exists(record); }, std::chrono::seconds(30)));
    QFile written(record);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()),
              QStringLiteral("--utf8\n--subject\n%1\nann@example.org\n").arg(draft.subject));
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/pwned")));

    // A refused recipient starts nothing; neither does a missing program.
    EXPECT_FALSE(mail.handOff(draftTo({QStringLiteral("-x@example.org")}), &error));
    const DesktopMail missing{QStringLiteral("")};
    EXPECT_FALSE(missing.isAvailable());
    // The refused recipient above may have left its message here; clearing it shows that the next
    // failure gives a reason of its own.
    error.clear();
    EXPECT_FALSE(missing.handOff(draft, &error));
    EXPECT_FALSE(error.isEmpty());
}
