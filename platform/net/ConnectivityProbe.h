#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>

namespace tavmesh::platform {

// A blocking HTTP GET whose only purpose is to make the system bring its data connection up.
// The address is a process-wide setting, empty (no probe) until the program sets it.
class ConnectivityProbe {
public:
    ConnectivityProbe() = delete;

    static QString address();
    static void setAddress(const QString& url);

    // GETs the URL, running the calling thread's loop until the answer or the time-out; the body
    // when the exchange finished, nothing on failure, time-out or an address that cannot be sent to.
    static std::optional<QByteArray> get(const QString& url, std::chrono::milliseconds timeout);
};

} // namespace tavmesh::platform
