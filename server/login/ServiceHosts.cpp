/*
 * Works out the URL a request was addressed to, and gives it only when its host is one of this
 * server's. serviceUrl joins the Host header and the target, has normalized bring them to one
 * spelling, and asks isOwnHost about the result. LoginService puts the client's URL through the
 * same normalized, so a change to the spelling must reach both sides.
 */
#include "server/login/ServiceHosts.h"

#include "platform/security/OpenSsl.h"

#include <QUrl>
#include <algorithm>
#include <optional>
#include <boost/asio/ip/address.hpp>

namespace tavmesh::server {

namespace {

constexpr const char* kHttp = "http";
constexpr const char* kHttps = "https";
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr char16_t kNotInHost[] = u"/\\@?#%";

// The error code overload makes a host name come back as no address instead of throwing.
std::optional<boost::asio::ip::address> addressOf(const QString& text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text.toStdString(), ec);
    return ec ? std::nullopt : std::optional(address);
}

} // namespace

ServiceHosts::ServiceHosts(const QStringList& names, const QByteArray& certificatePem)
    : certificate_(certificatePem.isEmpty() ? nullptr : platform::OpenSsl::certificateFromPem(certificatePem)) {
    for (const QString& name : names) {
        if (!name.isEmpty()) {
            // Stored in the spelling isOwnHost looks up. Names must come without a port, because
            // none is stripped here.
            hosts_.insert(normalizedHost(name));
        }
    }
}

QString ServiceHosts::normalizedHost(const QString& host) {
    const auto address = addressOf(host);
    // Gives each address one spelling: "0:0:0:0:0:0:0:1" becomes "::1".
    return address ? QString::fromStdString(address->to_string()) : host.toLower();
}

QString ServiceHosts::normalized(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String(kHttp) && scheme != QLatin1String(kHttps)) ||
        parsed.host().isEmpty() || !parsed.userInfo().isEmpty() || parsed.hasFragment()) {
        return {};
    }
    const QString host = normalizedHost(parsed.host());
    const auto address = addressOf(host);
    const int port = parsed.port(scheme == QLatin1String(kHttps) ? kHttpsPort : kHttpPort);
    QString result = scheme + QStringLiteral("://") +
                     (address && address->is_v6() ? QLatin1Char('[') + host + QLatin1Char(']') : host) +
                     QLatin1Char(':') + QString::number(port) + parsed.path(QUrl::FullyEncoded);
    if (parsed.hasQuery()) {
        result += QLatin1Char('?') + parsed.query(QUrl::FullyEncoded);
    }
    return result;
}

bool ServiceHosts::isOwnHost(const QString& host, const QString& localAddress) const {
    const QString normal = normalizedHost(host);
    if (normal.isEmpty()) {
        return false;
    }
    if (hosts_.contains(normal) || platform::OpenSsl::namesHost(certificate_.get(), normal)) {
        return true;
    }
    const auto local = addressOf(localAddress);
    if (!local) {
        return false;
    }
    // The connection's own local address counts as a name of this server, and "localhost" does
    // only when that address is a loopback one.
    return normal == QString::fromStdString(local->to_string()) ||
           (local->is_loopback() && normal == QLatin1String(kLocalhost));
}

QString ServiceHosts::serviceUrl(bool tls, const QString& hostHeader, const QString& target,
                                 const QString& localAddress) const {
    // A Host header holding more than a host and a port (a path, user information) would make the
    // URL read as another one.
    const bool plainHost = std::none_of(hostHeader.cbegin(), hostHeader.cend(), [](QChar c) {
        return c.unicode() <= ' ' || QStringView(kNotInHost).contains(c);
    });
    // The target must begin with a slash, or it could lengthen the host: "a" and ".b/c" would read
    // as host "a.b".
    if (hostHeader.isEmpty() || !plainHost || !target.startsWith(QLatin1Char('/'))) {
        return {};
    }
    const QString service =
        normalized(QString::fromLatin1(tls ? kHttps : kHttp) + QStringLiteral("://") + hostHeader + target);
    if (service.isEmpty() || !isOwnHost(QUrl(service).host(), localAddress)) {
        return {};
    }
    return service;
}

} // namespace tavmesh::server
