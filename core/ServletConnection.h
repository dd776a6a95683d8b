#pragma once

#include "core/LoggableObject.h"
#include "core/NSURLConnectionTag.h"
#include "platform/net/UrlConnectionDelegate.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tavmesh {

// The middleware's one way of asking a server something: one encoded message posted to a servlet
// URL, the calling thread blocked (its run loop kept running) until the reply or the deadline, and
// the reply decoded into the message the caller supplies. Base of every server client. Several
// requests may run at once, from several threads.
class ServletConnection : public LoggableObject, public platform::UrlConnectionDelegate {
public:
    static constexpr std::chrono::milliseconds kRequestTimeout{15000};
    static constexpr const char* kRequestIdFormat = "REQID_%1";
    // A reply body that grows past this fails its request, and no more of it is kept: a server
    // must not make a client hold any amount.
    static constexpr qsizetype kMaxReplyBytes = qsizetype(64) * 1024 * 1024;

    // The class name names the logger: each subclass passes its own.
    ServletConnection(const QString& servletURL, const QString& className);
    ~ServletConnection() override;
    ServletConnection(const ServletConnection&) = delete;
    ServletConnection& operator=(const ServletConnection&) = delete;

    // A new request id "REQID_<n>" from the process-wide counter.
    static QString getNewMsgID();

    // The request is encoded by its own class and the reply decoded by the response's class
    // (NetworkMessage and its encodings: msgID(), setMsgID(), encode(), clear(), decode()).
    template <class Request, class Response>
    bool sendRequest(const std::shared_ptr<Request>& request, const std::shared_ptr<Response>& response) {
        return sendRequest(request, servletURL(), response);
    }
    template <class Request, class Response>
    bool sendRequest(const std::shared_ptr<Request>& request, const QString& servletURL,
                     const std::shared_ptr<Response>& response) {
        if (!request || servletURL.isNull() || !response) {
            return false;
        }
        QString requestId = request->msgID();
        if (requestId.isEmpty()) {
            requestId = getNewMsgID();
            request->setMsgID(requestId);
        }
        // A message its form cannot hold encodes to nothing: nothing is sent.
        const QByteArray body = bytesOf(request->encode());
        if (body.isEmpty()) {
            return false;
        }
        QByteArray reply;
        if (!postAndWait(body, servletURL, requestId, &reply)) {
            return false;
        }
        response->clear();
        return response->decode(reply);
    }

    // Cancels every connection in flight; their requests answer NO at once, not at their deadline.
    void stopPushConnections();

    QString servletURL() const;
    void setServletURL(const QString& servletURL);

    // How long a request waits for its reply (tests shorten it); process-wide.
    static std::chrono::milliseconds requestTimeout();
    static void setRequestTimeout(std::chrono::milliseconds timeout);

    // Server trust: only the middleware's own check, which subclasses cannot replace.
    bool connectionCanAuthenticateAgainstProtectionSpace(platform::UrlConnection& connection,
                                                         platform::AuthenticationMethod method) final;
    void connectionDidReceiveAuthenticationChallenge(platform::UrlConnection& connection,
                                                     platform::AuthenticationChallenge& challenge) final;
    void connectionDidReceiveResponse(platform::UrlConnection& connection, int statusCode,
                                      bool isHttp) override;
    void connectionDidReceiveData(platform::UrlConnection& connection, const QByteArray& data) override;
    void connectionDidFinishLoading(platform::UrlConnection& connection) override;
    void connectionDidFailWithError(platform::UrlConnection& connection, const QString& error) override;

protected:
    // A request's slot is keyed by a token of this object, never by the message id: two requests
    // in flight with the same id must not share one.
    using SlotKey = quint64;
    static constexpr int kStatePending = 0;
    static constexpr int kStateFinished = 1;
    static constexpr int kStateFailed = -1;

    // Runs the calling thread's loop until the slot is no longer pending or the deadline passes. On
    // a thread that serves no run loop nothing could ever answer: the slot fails at once, logged.
    void wait(SlotKey key);
    void createSlotForKey(SlotKey key);
    void removeSlotForKey(SlotKey key);
    // The state of a slot; a missing slot counts as pending.
    int slotState(SlotKey key) const;
    // Number of slots and of connections in flight (for checks that nothing is left behind).
    int slotCount() const;
    int activeConnectionCount() const;

private:
    // Posts the body, waits for the end of the reply or the deadline; true with the body when the
    // reply ended in time.
    bool postAndWait(const QByteArray& body, const QString& servletURL, const QString& requestId,
                     QByteArray* reply);
    // Whether the calling thread serves a run loop that a wait can run; logs when it does not.
    bool callerCanWait() const;
    static QByteArray bytesOf(const QByteArray& bytes) { return bytes; }
    static QByteArray bytesOf(const std::optional<QByteArray>& bytes) { return bytes.value_or(QByteArray()); }
    // The slot of a connection of this object, if it still has one.
    bool keyOf(const platform::UrlConnection& connection, SlotKey* key) const;
    // Changes the reply bytes of the connection's pending slot under the lock; nothing for a
    // connection without one. When the update refuses the bytes, the slot fails and false comes back.
    bool updateReceivedData(const platform::UrlConnection& connection,
                            const std::function<bool(QByteArray&)>& update);
    // A pending slot becomes failed; its bytes are dropped.
    void failSlotLocked(SlotKey key);

    mutable std::recursive_mutex receivedDataMutex_;
    std::map<SlotKey, QByteArray> _receivedData;
    std::map<SlotKey, int> _receivedFlags;
    mutable std::recursive_mutex activeConnectionsMutex_;
    std::map<SlotKey, std::shared_ptr<NSURLConnectionTag>> _activeConnections;
    mutable std::mutex servletURLMutex_;
    QString _servletURL;
    std::atomic<SlotKey> nextSlotKey_{1};
};

} // namespace tavmesh
