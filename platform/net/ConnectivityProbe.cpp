/*
 * Fetches one URL synchronously on top of the callback-driven UrlConnection: get() starts a
 * connection whose delegate is a collector on the stack, then runs the calling thread's loop until
 * the collector sees an end or the time runs out. The calling thread therefore needs a run loop.
 * The probe address is kept separately under a mutex, and get() does not read it, so the caller
 * passes the URL itself.
 */
#include "platform/net/ConnectivityProbe.h"

#include "platform/net/UrlConnection.h"
#include "platform/runloop/RunLoop.h"

#include <mutex>

namespace tavmesh::platform {

namespace {

std::mutex& addressMutex() {
    static std::mutex m;
    return m;
}

QString& probeAddress() {
    static QString a;
    return a;
}

class Collector : public UrlConnectionDelegate {
public:
    void connectionDidReceiveData(UrlConnection&, const QByteArray& data) override { body.append(data); }
    void connectionDidFinishLoading(UrlConnection&) override { finished = true; }
    void connectionDidFailWithError(UrlConnection&, const QString&) override { failed = true; }

    QByteArray body;
    bool finished = false;
    bool failed = false;
};

} // namespace

QString ConnectivityProbe::address() {
    std::lock_guard lock(addressMutex());
    return probeAddress();
}

void ConnectivityProbe::setAddress(const QString& url) {
    std::lock_guard lock(addressMutex());
    probeAddress() = url;
}

std::optional<QByteArray> ConnectivityProbe::get(const QString& url, std::chrono::milliseconds timeout) {
    const auto loop = RunLoop::current();
    UrlRequest request;
    request.url = url;
    request.method = UrlRequest::Method::Get;
    Collector collector;
    const auto connection = UrlConnection::create(request, &collector);
    if (loop == nullptr || !connection || !connection->start()) {
        return std::nullopt;
    }
    loop->runUntil([&collector] { return collector.finished || collector.failed; },
                   RunLoop::Clock::now() + timeout);
    // No callback reaches the collector once this returns.
    connection->cancel();
    // A time-out can leave part of the body collected; only a finished exchange hands it out.
    if (!collector.finished) {
        return std::nullopt;
    }
    return collector.body;
}

} // namespace tavmesh::platform
