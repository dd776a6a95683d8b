#pragma once

#include "core/LoggableObject.h"
#include "pim/EmailContent.h"
#include "pim/SMSContent.h"
#include "platform/compose/ComposerPresenter.h"
#include "platform/compose/UrlOpener.h"

#include <atomic>
#include <memory>

namespace tavmesh {

// Starts phone calls and shows the text-message and mail composers, filled in; a composing call
// returns only once the user has closed its composer.
//
// Threads: the composing operations run on the UI thread only (elsewhere they are refused at once):
// the composer is shown there, and the wait for it serves that thread's run loop in 0.1 s slices,
// so the interface, timers and other work go on meanwhile. A call while a composer of the same kind
// is open is refused. `callNumber` may be called from any thread.
class NativeContacts : public LoggableObject {
public:
    // The composer states: open, closed after sending, closed otherwise.
    static constexpr int kStatusOpen = -1;
    static constexpr int kStatusSent = 1;
    static constexpr int kStatusNotSent = 0;

    explicit NativeContacts(std::shared_ptr<platform::UrlOpener> urlOpener);
    ~NativeContacts() override;

    // Opens "tel:" followed by the number as given; a number that makes no valid address opens nothing.
    void callNumber(const QString& number);
    void sendSMS(const SMSContent& message, platform::ComposerPresenter* currentWindow);
    void sendEmail(const EmailContent& message, platform::ComposerPresenter* currentWindow);
    // Each attachment path that the file store can read and type is attached under that path; the
    // others are left out.
    void addAttachmentsFromMessage(const EmailContent& message, platform::MailDraft& composer) const;

    // Serve the run loop until the composer of that kind is closed.
    void waitSMS();
    void waitMail();

    // The composers' ends, as the windows report them.
    void messageComposeFinished(platform::TextComposeResult result);
    void mailComposeFinished(platform::MailComposeResult result);

    int smsStatus() const { return smsStatus_.load(); }
    int mailStatus() const { return mailStatus_.load(); }

    // Kept for callers that track a window; the composing operations take theirs as an argument.
    platform::ComposerPresenter* currentViewController() const { return currentViewController_; }
    void setCurrentViewController(platform::ComposerPresenter* window) { currentViewController_ = window; }

private:
    bool mayPresent(platform::ComposerPresenter* window, const std::atomic<int>& status, const char* function) const;
    void wait(const std::atomic<int>& status);

    std::shared_ptr<platform::UrlOpener> urlOpener_;
    std::atomic<int> smsStatus_{kStatusNotSent};
    std::atomic<int> mailStatus_{kStatusNotSent};
    platform::ComposerPresenter* currentViewController_ = nullptr;
    // A window that reports after this object is gone finds it expired.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace tavmesh
