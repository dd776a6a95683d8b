#pragma once

#include "core/ServletConnection.h"
#include "discovery/RemoteDiscoveryClient.h"
#include "discovery/ResourceDescription.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tavmesh {

// The discovery manager's client of the remote repository: registration, discovery and removals,
// each one servlet request carrying the repository session id as its first, keyless parameter.
// No lock of its own: each operation blocks its caller (running the caller's run loop) until the
// reply or the channel's deadline.
class NetDiscoveryRemote : public ServletConnection, public RemoteDiscoveryClient {
public:
    static constexpr const char* kRegister = "Register";
    static constexpr const char* kDiscover = "Discover";
    static constexpr const char* kUnregisterSingle = "UnregisterSingle";
    static constexpr const char* kUnregisterOwner = "UnregisterOwner";
    static constexpr const char* kStoreIdKey = "storeID";
    static constexpr const char* kCheckVersionKey = "checkVersion";
    static constexpr const char* kInvalidPrefix = "invalid";

    // The session id for a service address (logging in first when none is held), or a null text.
    using SessionIdSource = std::function<QString(const QString& serviceURL)>;
    // The source of clients made without one: the authentication manager of the process, once
    // that is wired in.
    static void setDefaultSessionIdSource(SessionIdSource source);

    // No repository address until setRemoteRepositoryURL(); an empty source takes the default.
    explicit NetDiscoveryRemote(SessionIdSource sessionIds = {});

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
    QString sessionIdFor(const QString& url) const;
    // The servlet URL and a session id for it; false when there is no URL or no session.
    bool servletSession(QString* url, QString* sessionId) const;

    const SessionIdSource sessionIds_;
};

} // namespace tavmesh
