#include "platform/compose/UrlOpener.h"

#include <QProcess>
#include <QStandardPaths>

namespace tavmesh::platform {

namespace {

constexpr auto kOpener = "xdg-open";

} // namespace

bool UrlOpener::openUrl(const QUrl& url) {
    if (!url.isValid() || url.scheme().isEmpty()) {
        return false;
    }
    const QString program = QStandardPaths::findExecutable(QLatin1String(kOpener));
    // With a scheme the text cannot read as an option of the opener.
    return !program.isEmpty() && QProcess::startDetached(program, {url.toString(QUrl::FullyEncoded)});
}

} // namespace tavmesh::platform
