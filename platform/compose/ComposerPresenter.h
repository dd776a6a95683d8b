#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace tavmesh::platform {

// One file attached to a mail: its contents and type, the name it is shown under, and where it lies,
// for a mail program that takes files by path.
struct MailAttachment {
    QByteArray data;
    QString mimeType;
    QString fileName;
    QString localPath;
};

struct MailDraft {
    QStringList toRecipients;
    QStringList ccRecipients;
    QStringList bccRecipients;
    QString subject;
    QString body; // plain text
    QList<MailAttachment> attachments;
};

struct TextDraft {
    QStringList recipients;
    QString body;
};

// How the user left a composer.
enum class MailComposeResult { Cancelled = 0, Saved = 1, Sent = 2, Failed = 3 };
enum class TextComposeResult { Cancelled = 0, Sent = 1, Failed = 2 };

// A window of the user interface that can show the composers over itself. The application
// implements it with its screens; the middleware only hands drafts over.
//
// Threads: called on the UI thread only. Each present call shows its composer, filled in, and
// returns at once; when the user has closed the composer, the window takes it away and calls
// `finished` once, later, on the UI thread.
class ComposerPresenter {
public:
    virtual ~ComposerPresenter() = default;

    virtual void presentMailComposer(const MailDraft& draft, std::function<void(MailComposeResult)> finished) = 0;
    virtual void presentTextComposer(const TextDraft& draft, std::function<void(TextComposeResult)> finished) = 0;
};

} // namespace tavmesh::platform
