/*
 * Drives calls, text messages and mails through fakes that record what would have been opened or
 * shown. The fake window closes a composer at once when an answer is preset; otherwise it keeps a
 * callback that the test must call. Since a send blocks until its composer closes, such a test
 * queues the closing on the main thread before it sends. Results are read from the status of each
 * kind, and refusals from the captured log.
 */
#include "pim/NativeContacts.h"

#include "platform/Paths.h"
#include "platform/log/LogSink.h"
#include "platform/runloop/Thread.h"

#include "tests/support/FakeComposer.h"
#include "tests/support/PimRecords.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tavmesh;
using tavmesh::test::errorLine;
using namespace tavmesh::platform;
using tavmesh::test::FakeComposerPresenter;
using tavmesh::test::FakeUrlOpener;

namespace {

constexpr auto kSendSMS = "-[NativeContacts sendSMS:currentWindow:]";
constexpr auto kSendEmail = "-[NativeContacts sendEmail:currentWindow:]";

void put(const QString& path, const QByteArray& bytes) {
    // Opening a file for writing does not create missing directories, so the parent path is made
    // first.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class NativeContactsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        TavLogger::getLogFor(QStringLiteral("NativeContacts"))->setCurrentLevel(TavLogger::kLevelTrace);
        sms.setDestination(QStringLiteral("+15550100"));
        sms.setBody(QStringLiteral("on my way"));
        capture.clear();
    }

    QTemporaryDir dir;
    std::shared_ptr<FakeUrlOpener> opener = std::make_shared<FakeUrlOpener>();
    // Shares the opener with the fixture, so a test can see what was opened. The opener has to be
    // declared first because it is used in this initializer.
    NativeContacts contacts{opener};
    FakeComposerPresenter window;
    SMSContent sms;
    LogCapture capture;
};

} // namespace

TEST_F(NativeContactsTest, ACallOpensTheTelAddressOfTheNumberAsGiven) {
    // A number is opened unchanged or not at all: the plus sign, hyphens and an ";ext=12" suffix
    // pass through, while a space, an empty string or a null one opens nothing.
    const struct {
        QString number;
        QString opened; // null: nothing opened
    } cases[] = {{"+15550100", "tel:+15550100"}, {"+1-555-0100;ext=12", "tel:+1-555-0100;ext=12"},
                 {"555 0100", QString()},         {"", QString()},
                 {QString(), QString()}};
    for (const auto& c : cases) {
        // Without this the size check would also count addresses opened by earlier rows.
        opener->opened.clear();
        contacts.callNumber(c.number);
        if (c.opened.isNull()) {
            EXPECT_TRUE(opener->opened.isEmpty()) << c.number.toStdString();
        } else {
            ASSERT_EQ(opener->opened.size(), 1) << c.number.toStdString();
            EXPECT_EQ(opener->opened[0].toString(), c.opened);
        }
    }
}

TEST_F(NativeContactsTest, ATextMessageCallReturnsOnlyOnceItsComposerIsClosed) {
    // The user closes the composer later, from the UI thread's loop, which the wait keeps serving.
    int seenWhileOpen = 0;
    // Has to be queued before the send, which does not return until openText is called. The status
    // is taken first, while the composer is still open.
    performOnMainThread([&] {
        seenWhileOpen = contacts.smsStatus();
        ASSERT_TRUE(window.openText);
        window.openText(TextComposeResult::Sent);
    });
    contacts.sendSMS(sms, &window);
    EXPECT_EQ(seenWhileOpen, NativeContacts::kStatusOpen);
    EXPECT_EQ(contacts.smsStatus(), NativeContacts::kStatusSent);
    ASSERT_EQ(window.texts.size(), 1);
    EXPECT_EQ(window.texts[0].recipients, QStringList{"+15550100"});
    EXPECT_EQ(window.texts[0].body, "on my way");

    // With a preset answer no closing needs to be queued. Cancelled and Failed share one status,
    // and ending on Sent shows that an earlier failure does not stick.
    for (const auto& [result, status] : {std::pair{TextComposeResult::Cancelled, NativeContacts::kStatusNotSent},
                                        std::pair{TextComposeResult::Failed, NativeContacts::kStatusNotSent},
                                        std::pair{TextComposeResult::Sent, NativeContacts::kStatusSent}}) {
        window.textAnswer = result;
        contacts.sendSMS(sms, &window);
        EXPECT_EQ(contacts.smsStatus(), status);
    }
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST_F(NativeContactsTest, AMailIsShownWithTheAttachmentsTheFileStoreCanRead) {
    // Points both folders into the temporary directory, so that attachment names are looked up
    // under docs there.
    Paths::setOverride(Paths::Kind::ApplicationSupport, dir.path() + QStringLiteral("/support"));
    Paths::setOverride(Paths::Kind::Documents, dir.path() + QStringLiteral("/docs"));
    put(dir.path() + QStringLiteral("/docs/report.txt"), "figures");
    // This file really exists, so its absence from the draft must come from its place outside docs
    // and not from a failed read.
    put(dir.path() + QStringLiteral("/outside.txt"), "secret");
    EmailContent mail;
    mail.setDestinations({QStringLiteral("ann@example.org")});
    mail.setCc({QStringLiteral("bob@example.org")});
    mail.setBcc({QStringLiteral("cid@example.org")});
    mail.setSubject(QStringLiteral("Report"));
    mail.setBody(QStringLiteral("Attached."));
    // Two of the four survive. "report.txt" and "/report.txt" both lead to the file in docs, since
    // a leading slash does not mean the root of the disk. "missing.txt" does not exist, and
    // "../outside.txt" climbs out of docs. The dropped ones do not stop the mail.
    mail.setAttachments({QStringLiteral("report.txt"), QStringLiteral("missing.txt"), QStringLiteral("../outside.txt"),
                         QStringLiteral("/report.txt")});
    window.mailAnswer = MailComposeResult::Sent;
    contacts.sendEmail(mail, &window);
    EXPECT_EQ(contacts.mailStatus(), NativeContacts::kStatusSent);

    ASSERT_EQ(window.mails.size(), 1);
    const MailDraft& draft = window.mails[0];
    EXPECT_EQ(draft.toRecipients, QStringList{"ann@example.org"});
    EXPECT_EQ(draft.ccRecipients, QStringList{"bob@example.org"});
    EXPECT_EQ(draft.bccRecipients, QStringList{"cid@example.org"});
    EXPECT_EQ(draft.subject, "Report");
    EXPECT_EQ(draft.body, "Attached.");
    ASSERT_EQ(draft.attachments.size(), 2);
    for (const MailAttachment& a : draft.attachments) {
        EXPECT_EQ(a.data, "figures");
        EXPECT_EQ(a.mimeType, "text/plain");
        // Canonical paths are compared because the temporary directory may be reached through a
        // symbolic link, and then the plain strings could differ for the same file.
        EXPECT_EQ(QFileInfo(a.localPath).canonicalFilePath(),
                  QFileInfo(dir.path() + QStringLiteral("/docs/report.txt")).canonicalFilePath());
    }
    // The name shown keeps the form the caller gave, leading slash included, although both entries
    // are the same file.
    EXPECT_EQ(draft.attachments[0].fileName, "report.txt");
    EXPECT_EQ(draft.attachments[1].fileName, "/report.txt");

    // A draft that was saved counts as not sent, just like a cancelled or failed one.
    for (const auto result : {MailComposeResult::Cancelled, MailComposeResult::Saved, MailComposeResult::Failed}) {
        window.mailAnswer = result;
        contacts.sendEmail(mail, &window);
        EXPECT_EQ(contacts.mailStatus(), NativeContacts::kStatusNotSent);
    }
    // The overrides are set through static calls, not held by the fixture, so they would outlast
    // this test and its directory. Null paths end them.
    Paths::setOverride(Paths::Kind::ApplicationSupport, QString());
    Paths::setOverride(Paths::Kind::Documents, QString());
}

TEST_F(NativeContactsTest, AComposerThatCouldNeverBeClosedIsRefusedAtOnce) {
    EmailContent mail;
    mail.setDestinations({QStringLiteral("ann@example.org")});
    // With no window there is nothing that could close a composer, so waiting would not end; both
    // calls return at once with one log line each.
    contacts.sendSMS(sms, nullptr);
    contacts.sendEmail(mail, nullptr);
    EXPECT_EQ(capture.lines(), (QStringList{errorLine(kSendSMS, "No window to present the composer from"),
                                            errorLine(kSendEmail, "No window to present the composer from")}));

    capture.clear();
    // The window is valid here, so the thread alone is the reason for the refusal.
    Thread worker(QStringLiteral("composer-test"), [&] {
        contacts.sendSMS(sms, &window);
        contacts.sendEmail(mail, &window);
    });
    worker.start();
    // The time limit turns a send that blocks into a failed test. Joining first also means the
    // window and the log are read only after the worker has finished with them.
    ASSERT_TRUE(worker.join(std::chrono::seconds(30)));
    EXPECT_TRUE(window.texts.isEmpty());
    EXPECT_TRUE(window.mails.isEmpty());
    EXPECT_EQ(capture.lines(), (QStringList{errorLine(kSendSMS, "Composers are shown from the UI thread only"),
                                            errorLine(kSendEmail, "Composers are shown from the UI thread only")}));

    // A second composer of one kind while the first is open; a mail composer meanwhile is fine.
    capture.clear();
    // Lets the mail composer close by itself; the text composer has no preset answer and stays
    // open until openText is called.
    window.mailAnswer = MailComposeResult::Cancelled;
    // Runs inside the wait of the sendSMS call below. By then the first text composer is open, so
    // the nested sendSMS is refused, the mail is shown and closed, and openText finally releases
    // the outer call.
    performOnMainThread([&] {
        contacts.sendSMS(sms, &window);
        contacts.sendEmail(mail, &window);
        window.openText(TextComposeResult::Cancelled);
    });
    contacts.sendSMS(sms, &window);
    // One text and one mail: the limit is one open composer per kind, and the refused text never
    // reached the window.
    EXPECT_EQ(window.texts.size(), 1);
    EXPECT_EQ(window.mails.size(), 1);
    EXPECT_EQ(contacts.smsStatus(), NativeContacts::kStatusNotSent);
    EXPECT_EQ(capture.lines(), QStringList{errorLine(kSendSMS, "A composer of this kind is already open")});
}
