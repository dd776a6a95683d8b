#pragma once

#include "core/NetworkMessageXml.h"
#include "core/ServletConnection.h"
#include "discovery/RemoteDiscoveryClient.h"
#include "discovery/ResourceDescription.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tavmesh {

// The discovery manager's client of the remote repository: registration, discovery and removals,
// each one servlet request carrying the repository session id as its first, keyless parameter. The
// session ids come from the facade's authentication manager; a request whose id the repository no
// longer takes is sent again after a new login. No lock of its own: each operation
// blocks its caller (running the caller's run loop) until the reply or the channel's deadline.
class NetDiscoveryRemote : public ServletConnection, public RemoteDiscoveryClient {
public:
    static constexpr const char* kRegister = "Register";
    static constexpr const char* kDiscover = "Discover";
    static constexpr const char* kUnregisterSingle = "UnregisterSingle";
    static constexpr const char* kUnregisterOwner = "UnregisterOwner";
    static constexpr const char* kStoreIdKey = "storeID";
    static constexpr const char* kCheckVersionKey = "checkVersion";
    static constexpr const char* kInvalidPrefix = "invalid";

    // No repository address until setRemoteRepositoryURL().
    NetDiscoveryRemote();

    // Sets the address and logs in at once; the answer of the login is dropped.
    void setRemoteRepositoryURL(const QString& url) override;

    // The repository's first reply parameter, or a null text.
    QString registerInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource,
                            int timeoutInSeconds, bool checkVersion) override;
    std::optional<ResourceDescriptionList> discoverInStore(const QString& storeId,
                                                           const ResourceDescriptionList& templates) override;
    std::optional<ResourceDescriptionList>
    discoverInStore(const QString& storeId, const std::shared_ptr<ResourceDescription>& resource);
    bool unregisterInStore(const QString& storeId, const QString& uid) override;
    bool unregisterAllResourcesInStore(const QString& storeId) override;

private:
    // The facade's session id for the address (a login first when none is held), or a null text.
    static QString sessionIdFor(const QString& url);
    // The servlet URL and a session id for it; false when there is no URL or no session.
    bool servletSession(QString* url, QString* sessionId) const;
    using MakeRequest = std::function<std::shared_ptr<NetworkMessageXml>(const QString& sessionId)>;
    // The reply to the request make builds around the session id, made and sent again under a new
    // id when the repository no longer takes that one (SessionRefusal); null when none came.
    std::shared_ptr<NetworkMessageXml> exchange(const QString& url, QString sessionId, const MakeRequest& make);
};

} // namespace tavmesh
