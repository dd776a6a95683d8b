#pragma once

#include <QString>

namespace tavmesh::server {

// Text that came from a client, made fit for one log line: at most kMaxLoggedLength characters
// (a longer text is cut and says how much was left out), control characters shown as "?", so a
// client can neither flood the log nor start lines of its own in it.
class ClientText {
public:
    static constexpr qsizetype kMaxLoggedLength = 200;

    ClientText() = delete;
    static QString forLog(const QString& text);
};

} // namespace tavmesh::server
