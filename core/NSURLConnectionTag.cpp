/*
 * Builds URL connections that carry a text tag, through a factory that checks the request, makes
 * the connection, tags it and only then may start it. The tag can be changed later, so a mutex
 * guards it.
 */
#include "core/NSURLConnectionTag.h"

namespace tavmesh {

std::shared_ptr<NSURLConnectionTag> NSURLConnectionTag::create(const platform::UrlRequest& request,
                                                               const QString& tag,
                                                               platform::UrlConnectionDelegate* delegate,
                                                               bool startImmediately) {
    if (!platform::UrlConnection::canSend(request)) {
        return nullptr;
    }
    // Plain new, because std::make_shared cannot reach the private constructor.
    std::shared_ptr<NSURLConnectionTag> connection(new NSURLConnectionTag(request, delegate));
    connection->setTag(tag);
    // With startImmediately false, start() is not called here and is left to the caller.
    if (startImmediately && !connection->start()) {
        return nullptr;
    }
    return connection;
}

NSURLConnectionTag::NSURLConnectionTag(const platform::UrlRequest& request,
                                       platform::UrlConnectionDelegate* delegate)
    : platform::UrlConnection(request, delegate) {}

QString NSURLConnectionTag::tag() const {
    std::lock_guard lock(tagMutex_);
    return _tag;
}

void NSURLConnectionTag::setTag(const QString& tag) {
    std::lock_guard lock(tagMutex_);
    _tag = tag;
}

} // namespace tavmesh
