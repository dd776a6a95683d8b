#pragma once

#include <QUrl>

namespace tavmesh::platform {

// Hands an address to the desktop to open with the program the user chose for its scheme ("tel:" to
// a dialler), through "xdg-open" with an argument list. Tests replace it.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;

    // True when the opener was started; an invalid address is not handed over.
    virtual bool openUrl(const QUrl& url);
};

} // namespace tavmesh::platform
