#pragma once

#include "platform/compose/ComposerPresenter.h"
#include "platform/compose/ComposerSupport.h"
#include "platform/compose/UrlOpener.h"
#include "platform/runloop/RunLoop.h"

#include <optional>

namespace tavmesh::test {

// A window whose user closes each composer with the chosen result, a moment after it was shown (the
// end comes through the UI thread's run loop, as from a real window); without a chosen result the
// composer stays open until the test calls the held `finished`.
class FakeComposerPresenter : public platform::ComposerPresenter {
public:
    std::optional<platform::MailComposeResult> mailAnswer;
    std::optional<platform::TextComposeResult> textAnswer;
    QList<platform::MailDraft> mails;
    QList<platform::TextDraft> texts;
    std::function<void(platform::MailComposeResult)> openMail;
    std::function<void(platform::TextComposeResult)> openText;

    void presentMailComposer(const platform::MailDraft& draft,
                             std::function<void(platform::MailComposeResult)> finished) override {
        mails.append(draft);
        answer(mailAnswer, std::move(finished), openMail);
    }
    void presentTextComposer(const platform::TextDraft& draft,
                             std::function<void(platform::TextComposeResult)> finished) override {
        texts.append(draft);
        answer(textAnswer, std::move(finished), openText);
    }

private:
    template <class Result>
    static void answer(const std::optional<Result>& chosen, std::function<void(Result)> finished,
                       std::function<void(Result)>& held) {
        if (chosen) {
            platform::performOnMainThread([finished, result = *chosen] { finished(result); });
        } else {
            held = std::move(finished);
        }
    }
};

class FakeComposerSupport : public platform::ComposerSupport {
public:
    bool text = true;
    bool mail = true;
    bool canSendText() const override { return text; }
    bool canSendMail() const override { return mail; }
};

class FakeUrlOpener : public platform::UrlOpener {
public:
    QList<QUrl> opened;
    bool openUrl(const QUrl& url) override {
        opened.append(url);
        return true;
    }
};

} // namespace tavmesh::test
