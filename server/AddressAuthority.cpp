/*
 * Decides whether a login may use or name an address. An address text is first parsed, then
 * decide() judges it by the reserved list, its user part and the login; use() goes on to the
 * claims only when that answer is FirstUse, while mayName() stops there. Settings and reserved
 * addresses do not change after construction, so decide() reads them without a lock. The services'
 * sweeps call expire(), which keeps claims in use alive and now and then prunes the others.
 */
#include "server/AddressAuthority.h"

#include "core/TAVURL.h"
#include "server/ServerConfig.h"
#include "server/login/CachedCertificateStore.h"

#include <algorithm>

namespace tavmesh::server {

namespace {

constexpr QStringView kScheme = u"tavurl";
constexpr QStringView kSchemeDelimiter = u"://";

// The address as the clients' parser reads it, the scheme taken in any letter case.
std::shared_ptr<TAVURL> read(const QString& text) {
    if (std::shared_ptr<TAVURL> address = TAVURL::create(text)) {
        return address;
    }
    const QStringView view(text);
    if (view.indexOf(kSchemeDelimiter) != kScheme.size() ||
        view.first(kScheme.size()).compare(kScheme, Qt::CaseInsensitive) != 0) {
        return nullptr;
    }
    return TAVURL::create(kScheme.toString().append(view.sliced(kScheme.size())));
}

// "/room//" becomes "/room", and "/" becomes empty, so it equals a missing path. The result points
// into the given string, which must outlive it.
QStringView withoutClosingSlashes(const QString& path) {
    QStringView view(path);
    while (view.endsWith(u'/')) {
        view.chop(1);
    }
    return view;
}

// The same address up to the scheme's letter case and closing slashes.
bool sameAddress(const TAVURL& a, const TAVURL& b) {
    return a.termid() == b.termid() && a.userid() == b.userid() && a.appid() == b.appid() &&
           a.service() == b.service() && withoutClosingSlashes(a.path()) == withoutClosingSlashes(b.path());
}

} // namespace

// claims_ is built from settings_, not from the parameter, which has been moved from by then; this
// needs settings_ to stay declared before claims_.
AddressAuthority::AddressAuthority(Settings settings) : settings_(std::move(settings)), claims_(settings_.claims) {
    for (const QString& text : settings_.reserved) {
        if (std::shared_ptr<const TAVURL> reserved = TAVURL::create(text)) {
            reserved_.append(std::move(reserved));
        }
    }
}

// Without a certificate folder personalLogins stays null, and the shared login may then use any
// person's address that is not reserved. The claim limits keep their defaults.
AddressAuthority::Settings AddressAuthority::settingsFor(const ServerConfig& config) {
    Settings settings;
    settings.sharedLogin = config.login;
    if (!config.userCertificates.isEmpty()) {
        settings.personalLogins = CachedCertificateStore::forFolder(config.userCertificates);
    }
    if (!config.brokerSenderAddress.isEmpty()) {
        settings.reserved.append(config.brokerSenderAddress);
    }
    return settings;
}

AddressAuthority::Decision AddressAuthority::use(const QString& address, const QString& login,
                                                 Clock::time_point now) {
    // The local variable hides the function of the same name, hence the qualified call.
    const std::shared_ptr<TAVURL> read = tavmesh::server::read(address);
    const Decision decision = decide(read.get(), login);
    if (decision != Decision::FirstUse) {
        return decision;
    }
    switch (claims_.claim(address, login, now)) {
    case AddressClaims::Outcome::Claimed:
        return Decision::FirstUse;
    case AddressClaims::Outcome::Foreign:
        return Decision::Foreign;
    case AddressClaims::Outcome::Full:
        return Decision::Full;
    }
    // An outcome outside the cases above is refused rather than allowed.
    return Decision::Full;
}

const char* AddressAuthority::refusal(Decision decision, const Refusals& reasons) {
    switch (decision) {
    case Decision::Own:
    case Decision::FirstUse:
        return nullptr;
    case Decision::Foreign:
        return reasons.foreign;
    case Decision::Reserved:
        return reasons.reserved;
    case Decision::Invalid:
        return reasons.invalid;
    case Decision::Full:
        return reasons.full;
    }
    return reasons.full;
}

// Never answers Full, since that comes from the claims alone.
AddressAuthority::Decision AddressAuthority::mayName(const QString& address, const QString& login) const {
    return decide(read(address).get(), login);
}

QString AddressAuthority::personOf(const QString& address) {
    const std::shared_ptr<TAVURL> read = tavmesh::server::read(address);
    return read && TAVURL::checkEmail(read->userid()) ? read->userid() : QString();
}

// A text that is no address answers false here; decide() reports it as Invalid instead.
bool AddressAuthority::isReserved(const QString& address) const {
    const std::shared_ptr<TAVURL> read = tavmesh::server::read(address);
    return read && isReserved(*read);
}

bool AddressAuthority::isReserved(const TAVURL& address) const {
    return std::any_of(reserved_.cbegin(), reserved_.cend(),
                       [&address](const std::shared_ptr<const TAVURL>& reserved) { return sameAddress(address, *reserved); });
}

void AddressAuthority::expire(const QSet<QString>& inUse, Clock::time_point now) {
    bool prune = false;
    {
        std::lock_guard lock(pruneMutex_);
        // With a lifetime of 3 seconds the interval is 3 seconds, not 10, so short-lived claims do
        // not outstay their time by a whole kPruneInterval.
        const auto interval = std::min<Clock::duration>(kPruneInterval, settings_.claims.lifetime);
        if (now - lastPrune_ >= interval) {
            // Set under the same lock as the test, so that of several services sweeping at once
            // only one prunes.
            lastPrune_ = now;
            prune = true;
        }
    }
    if (prune) {
        claims_.expire(inUse, now);
    } else {
        // Addresses in use are renewed between prunes too; otherwise a claim could look unused at
        // the next prune although a service had reported it.
        claims_.renew(inUse, now);
    }
}

// The order matters: the reserved test comes before the person tests, so that even a login whose
// own name stands in a reserved address is refused it.
AddressAuthority::Decision AddressAuthority::decide(const TAVURL* address, const QString& login) const {
    if (!address) {
        return Decision::Invalid;
    }
    if (isReserved(*address)) {
        return Decision::Reserved;
    }
    const QString& person = address->userid();
    if (!TAVURL::checkEmail(person)) {
        return Decision::FirstUse;
    }
    if (!login.isEmpty() && person == login) {
        return Decision::Own;
    }
    // The certificate store is asked last, and only for the shared login. The same address can
    // thus turn from Own to Foreign for that login once its person gets a personal login.
    if (!settings_.sharedLogin.isEmpty() && login == settings_.sharedLogin && !hasPersonalLogin(person)) {
        return Decision::Own;
    }
    return Decision::Foreign;
}

bool AddressAuthority::hasPersonalLogin(const QString& person) const {
    return settings_.personalLogins && settings_.personalLogins->hasCertificate(person);
}

} // namespace tavmesh::server
