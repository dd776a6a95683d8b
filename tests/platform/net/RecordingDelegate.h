/*
 * Stores what a connection reports under one mutex, so that a test can poll `isEnded()` while the
 * callbacks come on another thread. Response, data, finish and failure each add one entry to
 * `events` and one to `threads`, which therefore match index by index. Challenges are only
 * counted, and `trust` decides them.
 */
#pragma once

#include "platform/net/UrlConnection.h"

#include <QThread>
#include <functional>
#include <mutex>

namespace tavmesh::test {

// Records what a connection reports, and on which thread.
class RecordingDelegate : public platform::UrlConnectionDelegate {
public:
    void connectionDidReceiveResponse(platform::UrlConnection&, int statusCode, bool isHttp) override {
        std::lock_guard lock(mutex);
        status = statusCode;
        http = isHttp;
        events.append(QStringLiteral("response"));
        threads.append(QThread::currentThread());
    }
    void connectionDidReceiveData(platform::UrlConnection&, const QByteArray& data) override {
        std::lock_guard lock(mutex);
        body += data;
        pieces.append(data);
        events.append(QStringLiteral("data"));
        threads.append(QThread::currentThread());
        if (onData) {
            // Runs with the mutex held: the callback may lock it again on this thread, but other
            // threads wait until it returns.
            onData(data);
        }
    }
    void connectionDidFinishLoading(platform::UrlConnection&) override {
        std::lock_guard lock(mutex);
        events.append(QStringLiteral("finished"));
        threads.append(QThread::currentThread());
        ended = true;
    }
    void connectionDidFailWithError(platform::UrlConnection&, const QString& message) override {
        std::lock_guard lock(mutex);
        events.append(QStringLiteral("failed"));
        threads.append(QThread::currentThread());
        error = message;
        ended = true;
    }
    bool connectionCanAuthenticateAgainstProtectionSpace(platform::UrlConnection&,
                                                         platform::AuthenticationMethod) override {
        // Read without the lock, so `trust` has to be set before the connection starts.
        return trust != nullptr;
    }
    void connectionDidReceiveAuthenticationChallenge(platform::UrlConnection&,
                                                     platform::AuthenticationChallenge& challenge) override {
        std::lock_guard lock(mutex);
        ++challenges;
        // Taken before the decision, so a refused server leaves its details too.
        chainLength = challenge.serverTrust().certificateCount();
        host = challenge.serverTrust().host();
        // Relies on the answer given above for the protection space: calling an empty
        // `std::function` would throw.
        if (trust(challenge.serverTrust())) {
            challenge.useCredential();
        } else {
            challenge.cancel();
        }
    }

    bool isEnded() {
        std::lock_guard lock(mutex);
        return ended;
    }

    // Recursive because `onData` and `trust` are called while it is held. Tests also lock it
    // themselves to read the fields during a running exchange.
    std::recursive_mutex mutex;
    QStringList events;
    QList<QThread*> threads;
    QList<QByteArray> pieces;
    QByteArray body;
    QString error;
    int status = 0;
    bool http = false;
    // Set by finish and failure alike: it tells that the connection is over, not that it
    // succeeded.
    bool ended = false;
    int challenges = 0;
    int chainLength = 0;
    QString host;
    std::function<void(const QByteArray&)> onData;
    std::function<bool(const platform::ServerTrust&)> trust;
};

} // namespace tavmesh::test
