/*
 * Turns a mail draft into an argument list and starts the hand-off program with it, detached. The
 * list is built before the program is looked at, so a refused recipient is reported even where no
 * program is installed, and nothing is started for it. Main, cc and bcc recipients all pass the
 * same address check before they enter the list.
 */
#include "platform/compose/DesktopMail.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

namespace tavmesh::platform {

namespace {

constexpr auto kProgram = "xdg-email";
constexpr auto kUtf8 = "--utf8";
constexpr auto kCc = "--cc";
constexpr auto kBcc = "--bcc";
constexpr auto kSubject = "--subject";
constexpr auto kBody = "--body";
constexpr auto kAttach = "--attach";

const QString kRefusedRecipient = QStringLiteral("\"%1\" is not a mail address the mail program can take");
const QString kNotStarted = QStringLiteral("The mail program %1 could not be started");
const QString kNotInstalled = QStringLiteral("No mail program is installed");

// Besides letters and digits, the characters of an address's local part that mean nothing to a
// mailto address nor to the mail programs' own command lines.
const QString kLocalPartExtras = QStringLiteral(".!*+/=^_{|}~-");

bool isPlainAddress(const QString& text) {
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at <= 0 || at == text.size() - 1 || text.indexOf(QLatin1Char('@'), at + 1) >= 0 ||
        text.startsWith(QLatin1Char('-'))) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool extra = i < at ? kLocalPartExtras.contains(c) : (c == u'.' || c == u'-');
        if (i != at && !c.isLetterOrNumber() && !extra) {
            return false;
        }
    }
    return true;
}

// Puts `option` before each recipient, or adds bare addresses when it is null. On a refusal, args
// keeps the recipients added so far, so the caller must drop the list.
bool appendRecipients(QStringList& args, const char* option, const QStringList& recipients, QString* error) {
    for (const QString& recipient : recipients) {
        if (!isPlainAddress(recipient)) {
            if (error) {
                *error = kRefusedRecipient.arg(recipient);
            }
            return false;
        }
        if (option) {
            args << QLatin1String(option);
        }
        args << recipient;
    }
    return true;
}

} // namespace

// Only a null name starts the search. A search that finds nothing leaves program_ empty, which
// isAvailable reads as not installed.
DesktopMail::DesktopMail(const QString& program)
    : program_(program.isNull() ? QStandardPaths::findExecutable(QLatin1String(kProgram)) : program) {}

std::optional<QStringList> DesktopMail::arguments(const MailDraft& draft, QString* error) {
    QStringList args{QLatin1String(kUtf8)};
    if (!appendRecipients(args, kCc, draft.ccRecipients, error) ||
        !appendRecipients(args, kBcc, draft.bccRecipients, error)) {
        return std::nullopt;
    }
    // The program refuses an option without a value, so empty texts are left out.
    if (!draft.subject.isEmpty()) {
        args << QLatin1String(kSubject) << draft.subject;
    }
    if (!draft.body.isEmpty()) {
        args << QLatin1String(kBody) << draft.body;
    }
    for (const MailAttachment& attachment : draft.attachments) {
        // An absolute path cannot read as an option.
        if (QDir::isAbsolutePath(attachment.localPath)) {
            args << QLatin1String(kAttach) << attachment.localPath;
        }
    }
    // The main recipients come last, as plain arguments.
    if (!appendRecipients(args, nullptr, draft.toRecipients, error)) {
        return std::nullopt;
    }
    return args;
}

bool DesktopMail::handOff(const MailDraft& draft, QString* error) const {
    const std::optional<QStringList> args = arguments(draft, error);
    if (!args) {
        return false;
    }
    if (!isAvailable()) {
        if (error) {
            *error = kNotInstalled;
        }
        return false;
    }
    // Success means only that the process was started; whether the user sends the mail is not
    // known here.
    if (!QProcess::startDetached(program_, *args)) {
        if (error) {
            *error = kNotStarted.arg(program_);
        }
        return false;
    }
    return true;
}

} // namespace tavmesh::platform
