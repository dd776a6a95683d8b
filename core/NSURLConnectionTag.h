#pragma once

#include "platform/net/UrlConnection.h"

#include <QString>
#include <memory>
#include <mutex>

namespace tavmesh {

// A URL connection with a text tag, so that one delegate can tell its connections apart.
class NSURLConnectionTag : public platform::UrlConnection {
public:
    // Made unstarted and tagged, then started when startImmediately is true, so the tag is set
    // before any callback can come. Null when the request cannot be sent, or when it was to start
    // at once and could not.
    static std::shared_ptr<NSURLConnectionTag> create(const platform::UrlRequest& request, const QString& tag,
                                                      platform::UrlConnectionDelegate* delegate,
                                                      bool startImmediately);

    QString tag() const;
    void setTag(const QString& tag);

private:
    NSURLConnectionTag(const platform::UrlRequest& request, platform::UrlConnectionDelegate* delegate);

    mutable std::mutex tagMutex_;
    QString _tag;
};

} // namespace tavmesh
