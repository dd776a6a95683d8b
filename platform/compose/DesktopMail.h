#pragma once

#include "platform/compose/ComposerPresenter.h"

#include <optional>

namespace tavmesh::platform {

// Hands a mail to the desktop's mail program through "xdg-email", started with an argument list,
// never through a shell. The user finishes and sends the mail there.
class DesktopMail {
public:
    // `program` is the hand-off program to start; by default "xdg-email" as found on the path.
    explicit DesktopMail(const QString& program = QString());

    bool isAvailable() const { return !program_.isEmpty(); }
    const QString& program() const { return program_; }

    // The program's arguments for `draft`; nothing, with the reason in *error, when a recipient is
    // not a plain address: one beginning with "-" would read as an option, and characters such as
    // "?", "&", "," or "'" would change the mail address the program builds from it. Attachments
    // without an absolute local path are left out.
    static std::optional<QStringList> arguments(const MailDraft& draft, QString* error);

    // Starts the program for `draft` without waiting for it; false, with the reason in *error, when a
    // recipient is refused or the program cannot be started.
    bool handOff(const MailDraft& draft, QString* error) const;

private:
    QString program_;
};

} // namespace tavmesh::platform
