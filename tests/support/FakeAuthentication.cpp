/*
 * Registers a fake authentication manager with the service registry and answers session ids from
 * the test's function. Each request is noted before the function runs, so a URL is on record even
 * while its answer is still pending. One mutex guards the login and the noted URLs.
 */
#include "tests/support/FakeAuthentication.h"

#include "core/ServiceRegistry.h"
#include "core/Tavmesh.h"

namespace tavmesh::test {

std::shared_ptr<FakeAuthentication> FakeAuthentication::install(Source source) {
    auto fake = std::make_shared<FakeAuthentication>(std::move(source));
    // The hook holds a shared pointer, so the fake lives at least as long as the hook does, and
    // each call of it gives the same object.
    ServiceRegistry<AuthenticationHooks>::install({[fake] { return fake; }, {}});
    const std::shared_ptr<Tavmesh> facade = Tavmesh::instance();
    if (facade->login().isNull()) {
        facade->setLogin(QStringLiteral("tester"));
    }
    return fake;
}

void FakeAuthentication::setUserLogin(const QString& login) {
    std::lock_guard lock(mutex_);
    login_ = login;
}

QString FakeAuthentication::userLogin() const {
    std::lock_guard lock(mutex_);
    return login_;
}

QString FakeAuthentication::getSessionIDForService(const QString& serviceURL) {
    // Forwards without noting the URL, as the other overload does that; noting it here too would
    // count the request twice.
    return getSessionIDForService(serviceURL, nullptr);
}

QString FakeAuthentication::getSessionIDForService(const QString& serviceURL,
                                                   const std::shared_ptr<NetworkMessage>&) {
    {
        std::lock_guard lock(mutex_);
        askedFor_.append(serviceURL);
    }
    // Not under the lock: a test's source may block or ask again.
    return source_ ? source_(serviceURL) : QString();
}

QStringList FakeAuthentication::askedFor() const {
    std::lock_guard lock(mutex_);
    return askedFor_;
}

} // namespace tavmesh::test
