/*
 * Stands in for the naming service and lets a test steer and inspect it. Registrations go into a
 * hash keyed by the address's description, and resolutions look them up there unless scripted
 * answers are queued, which are used up first. One mutex guards all of this state, so the methods
 * that forward to another one leave the locking to it. A second class installs a naming service
 * and a list of addresses as the endpoints' sources, and puts the earlier sources back when it is
 * destroyed.
 */
#pragma once

#include "communication/EndpointServices.h"
#include "discovery/NamingInterface.h"
#include "discovery/ResolvInfo.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <mutex>
#include <optional>

namespace tavmesh::test {

// A naming service of the test's own: registrations are kept in memory and resolutions answer them
// (or, while answers are scripted, the scripted lists in order). Records every resolution's cache
// flag. Any thread.
class FakeNaming : public NamingInterface {
public:
    // Builds an entry in the form the hash stores, so that tests can use it for scripted answers
    // and for add() too.
    static std::shared_ptr<ResolvInfo> record(const QString& address, const QStringList& ips = {}, int port = 0,
                                              const QString& proxy = QStringLiteral("")) {
        auto info = std::make_shared<ResolvInfo>();
        info->setTavurlStr(address);
        info->setIpAdresses(ips);
        info->setPort(port);
        info->setProxyAddress(proxy);
        return info;
    }

    void setRemoteRepository(const QString&) override {}
    bool registerDestinationSingleWithTAVRUL(const std::shared_ptr<TAVURL>& url, const std::optional<QStringList>& addresses,
                                             int port, const QString& proxyAddress, int) override {
        // Takes no lock here, because the method called takes it and the mutex is not recursive.
        // The last argument is ignored.
        return registerMappingLoopWithTAVURL(url, addresses, port, proxyAddress);
    }
    bool registerMappingLoopWithTAVURL(const std::shared_ptr<TAVURL>& url, const std::optional<QStringList>& addresses,
                                       int port, const QString& proxyAddress) override {
        std::lock_guard lock(mutex_);
        // Absent addresses are refused, but an empty list is accepted and registered.
        if (refuse_ || !url || !addresses) {
            return false;
        }
        // Registering the same address again replaces the earlier entry.
        registrations_.insert(url->description(), record(url->description(), *addresses, port, proxyAddress));
        return true;
    }
    bool unregisterDestination(const std::shared_ptr<TAVURL>& url) override {
        std::lock_guard lock(mutex_);
        if (!url) {
            return false;
        }
        // Recorded before the lookup, so an address that was never registered still shows up in
        // unregistered() although the call returns false.
        unregistered_.append(url->description());
        return registrations_.remove(url->description()) > 0;
    }
    ResolvInfoList solveDestination(const std::shared_ptr<TAVURL>& url, int timeout, bool useCache) override {
        return solveDestinations({url}, timeout, useCache);
    }
    ResolvInfoList solveDestinations(const QList<std::shared_ptr<TAVURL>>& urls, int timeout,
                                     bool useCache) override {
        (void)timeout;
        std::lock_guard lock(mutex_);
        // One flag per call, not per address: resolving three addresses together adds one entry. A
        // call through solveDestination also adds just one.
        resolutions_.append(useCache);
        // A scripted list is returned whatever addresses were asked for. With two lists queued,
        // the third call is the first to look at the registrations.
        if (!scripted_.isEmpty()) {
            return scripted_.takeFirst();
        }
        ResolvInfoList answer;
        for (const auto& url : urls) {
            // Null and unknown addresses are left out, so the answer can be shorter than the
            // request and positions need not line up.
            if (url && registrations_.contains(url->description())) {
                answer.append(registrations_.value(url->description())->copy());
            }
        }
        return answer;
    }

    void refuseRegistrations(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_ = refuse;
    }
    // The next resolutions answer these, one list each, before the registrations count again.
    void script(QList<ResolvInfoList> answers) {
        // Replaces whatever is left of an earlier script rather than adding to it.
        std::lock_guard lock(mutex_);
        scripted_ = std::move(answers);
    }
    // Stores the given object itself under its own address text, and does so even while
    // registrations are refused. The pointer must not be null.
    void add(const std::shared_ptr<ResolvInfo>& info) {
        std::lock_guard lock(mutex_);
        registrations_.insert(info->tavurlStr(), info);
    }
    // The cache flag of every resolution so far.
    QList<bool> resolutions() const {
        std::lock_guard lock(mutex_);
        return resolutions_;
    }
    // Null when the address is not registered; otherwise the stored object, not a copy.
    std::shared_ptr<ResolvInfo> registration(const QString& address) const {
        std::lock_guard lock(mutex_);
        return registrations_.value(address);
    }
    QStringList unregistered() const {
        std::lock_guard lock(mutex_);
        return unregistered_;
    }

private:
    mutable std::mutex mutex_;
    bool refuse_ = false;
    QHash<QString, std::shared_ptr<ResolvInfo>> registrations_;
    QList<ResolvInfoList> scripted_;
    QList<bool> resolutions_;
    QStringList unregistered_;
};

// Puts a naming service and the device's addresses in place for the endpoints while it lives.
class NamingInstall {
public:
    explicit NamingInstall(std::shared_ptr<NamingInterface> naming,
                           QStringList addresses = {QStringLiteral("127.0.0.1")})
        : naming_(std::move(naming)) {
        // The source holds its own shared pointer, so the naming service stays alive for as long
        // as the source is installed. The value returned is the source to restore later.
        previousNaming_ = EndpointServices::installNaming([n = naming_] { return n; });
        previousAddresses_ = EndpointServices::installAddresses([addresses] { return addresses; });
    }
    // Nested installs must end in reverse order, since each one restores what it found at its own
    // construction.
    ~NamingInstall() {
        EndpointServices::installNaming(previousNaming_);
        EndpointServices::installAddresses(previousAddresses_);
    }
    NamingInstall(const NamingInstall&) = delete;
    NamingInstall& operator=(const NamingInstall&) = delete;

private:
    std::shared_ptr<NamingInterface> naming_;
    EndpointServices::NamingSource previousNaming_;
    EndpointServices::AddressSource previousAddresses_;
};

} // namespace tavmesh::test
