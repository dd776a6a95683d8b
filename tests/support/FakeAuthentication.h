#pragma once

#include "core/services/AuthenticationManagerBase.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>

namespace tavmesh::test {

// An authentication manager whose session ids come from a function of the test; it notes every
// service URL asked for.
class FakeAuthentication : public AuthenticationManagerBase {
public:
    using Source = std::function<QString(const QString& serviceURL)>;

    // Puts a fake in the facade's slot and answers it. The facade hands out no authentication
    // manager without a login, so one is set when the facade has none.
    static std::shared_ptr<FakeAuthentication> install(Source source);

    explicit FakeAuthentication(Source source) : source_(std::move(source)) {}

    void setUserLogin(const QString& login) override;
    void setUserPassword(const QString&) override {}
    QString userLogin() const override;
    QString getSessionIDForService(const QString& serviceURL) override;
    QString getSessionIDForService(const QString& serviceURL,
                                   const std::shared_ptr<NetworkMessage>& message) override;

    QStringList askedFor() const;

private:
    const Source source_;
    mutable std::mutex mutex_;
    QString login_;
    QStringList askedFor_;
};

} // namespace tavmesh::test
