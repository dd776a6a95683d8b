/*
 * Hands phone numbers to the platform as tel addresses and shows its text and mail composers,
 * making a blocking call out of a result that arrives by callback. A send checks that it may
 * present, marks its status open, presents the composer and runs the current run loop until the
 * callback changes the status. Events are still handled during that wait, so other calls can come
 * in before the first returns. Text and mail each have their own status, which is also the only
 * place where the outcome is kept.
 */
#include "pim/NativeContacts.h"

#include "core/FileManager.h"
#include "platform/runloop/RunLoop.h"

#include <QUrl>

namespace tavmesh {

using platform::RunLoop;

namespace {

constexpr auto kClassName = "NativeContacts";
constexpr auto kSendSMSFunction = "-[NativeContacts sendSMS:currentWindow:]";
constexpr auto kSendEmailFunction = "-[NativeContacts sendEmail:currentWindow:]";
constexpr auto kTelScheme = "tel:";

const QString kNoWindow = QStringLiteral("No window to present the composer from");
const QString kNotUiThread = QStringLiteral("Composers are shown from the UI thread only");
const QString kAlreadyOpen = QStringLiteral("A composer of this kind is already open");

} // namespace

NativeContacts::NativeContacts(std::shared_ptr<platform::UrlOpener> urlOpener)
    : LoggableObject(QLatin1String(kClassName)), urlOpener_(std::move(urlOpener)) {}

NativeContacts::~NativeContacts() = default;

void NativeContacts::callNumber(const QString& number) {
    // Put in as given: a number that needs escaping makes no valid address.
    const QUrl url(QLatin1String(kTelScheme) + number, QUrl::StrictMode);
    // An unusable number or a missing opener ends the call silently, without a log line or a
    // result for the caller.
    if (number.isEmpty() || !url.isValid() || !urlOpener_) {
        return;
    }
    urlOpener_->openUrl(url);
}

bool NativeContacts::mayPresent(platform::ComposerPresenter* window, const std::atomic<int>& status,
                                const char* function) const {
    // Without a window, or off the UI thread, the composer would never be shown and the wait for
    // its end would never return.
    if (window == nullptr) {
        log()->errorMessage(kNoWindow, function);
        return false;
    }
    const auto ui = RunLoop::main();
    if (ui == nullptr || !ui->isCurrent()) {
        log()->errorMessage(kNotUiThread, function);
        return false;
    }
    // The waiting send keeps the run loop going, so a second one can start inside it. It is
    // refused because both would share one status, and the first result would end both waits.
    if (status.load() == kStatusOpen) {
        log()->errorMessage(kAlreadyOpen, function);
        return false;
    }
    return true;
}

void NativeContacts::sendSMS(const SMSContent& message, platform::ComposerPresenter* currentWindow) {
    if (!mayPresent(currentWindow, smsStatus_, kSendSMSFunction)) {
        return;
    }
    const platform::TextDraft draft{{message.destination()}, message.body()};
    // Set before presenting: if the callback ran during the call, setting it afterwards would
    // overwrite the result with open and the wait would not end.
    smsStatus_ = kStatusOpen;
    // The callback holds alive_ only weakly, so once this object is gone the lock fails and its
    // members are not touched.
    currentWindow->presentTextComposer(draft, [this, alive = std::weak_ptr<int>(alive_)](auto result) {
        if (alive.lock()) {
            messageComposeFinished(result);
        }
    });
    waitSMS();
}

void NativeContacts::sendEmail(const EmailContent& message, platform::ComposerPresenter* currentWindow) {
    if (!mayPresent(currentWindow, mailStatus_, kSendEmailFunction)) {
        return;
    }
    platform::MailDraft draft;
    draft.toRecipients = message.destinations();
    draft.ccRecipients = message.cc();
    draft.bccRecipients = message.bcc();
    draft.subject = message.subject();
    draft.body = message.body();
    addAttachmentsFromMessage(message, draft);
    // Set before presenting for the same reason as in sendSMS. An open text composer does not
    // block this one, but the mail wait then runs inside the text wait, so sendSMS returns only
    // after both have ended.
    mailStatus_ = kStatusOpen;
    currentWindow->presentMailComposer(draft, [this, alive = std::weak_ptr<int>(alive_)](auto result) {
        if (alive.lock()) {
            mailComposeFinished(result);
        }
    });
    waitMail();
}

// A file that cannot be read, or whose type is unknown, is skipped without a log line, and the
// mail is still shown with the remaining attachments. The file manager is fetched only when there
// are attachments; if it is null, none are added.
void NativeContacts::addAttachmentsFromMessage(const EmailContent& message, platform::MailDraft& composer) const {
    const QStringList paths = message.attachments();
    const std::shared_ptr<FileManager> files = paths.isEmpty() ? nullptr : FileManager::instance();
    if (!files) {
        return;
    }
    for (const QString& path : paths) {
        // A path the store refuses (one leading out of its root) reads as a missing file.
        const std::optional<QByteArray> data = files->readUserContentFromFile(path);
        const QString mimeType = data ? files->getMimeTypeUserContent(path) : QString();
        if (!data || mimeType.isEmpty()) {
            continue;
        }
        composer.attachments.append({*data, mimeType, path, files->createCompleteUserContentFilePathForPath(path)});
    }
}

// Waits with no practical time limit, until the status is no longer open. On a thread without a
// run loop it returns at once, which is one reason mayPresent insists on the UI thread.
void NativeContacts::wait(const std::atomic<int>& status) {
    if (const auto loop = RunLoop::current()) {
        loop->runUntil([&status] { return status.load() != kStatusOpen; }, RunLoop::kDistantFuture);
    }
}

void NativeContacts::waitSMS() {
    wait(smsStatus_);
}

void NativeContacts::waitMail() {
    wait(mailStatus_);
}

// Every result other than Sent is stored as not sent. Either value ends waitSMS, which only tests
// whether the status is still open.
void NativeContacts::messageComposeFinished(platform::TextComposeResult result) {
    smsStatus_ = result == platform::TextComposeResult::Sent ? kStatusSent : kStatusNotSent;
}

void NativeContacts::mailComposeFinished(platform::MailComposeResult result) {
    mailStatus_ = result == platform::MailComposeResult::Sent ? kStatusSent : kStatusNotSent;
}

} // namespace tavmesh
