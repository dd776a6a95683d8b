#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

namespace tavmesh {

// Where an endpoint address can be reached: its IPv4 addresses, a TCP port (0 none, -1 a found
// resource without one) and a proxy address ("" none). Accessors are atomic; a copy carries every
// field, the version included.
class ResolvInfo {
public:
    ResolvInfo() = default;
    ResolvInfo(const ResolvInfo&) = delete;
    ResolvInfo& operator=(const ResolvInfo&) = delete;

    std::shared_ptr<ResolvInfo> copy() const;
    // The address text, ":", the address list, the port as " - %d - " and the proxy address; a
    // missing text is left out.
    QString description() const;

    int maxTimeout() const;
    void setMaxTimeout(int maxTimeout);
    int scope() const;
    void setScope(int scope);
    QString tavurlStr() const;
    void setTavurlStr(const QString& tavurlStr);
    QStringList ipAdresses() const;
    void setIpAdresses(const QStringList& ipAdresses);
    int port() const;
    void setPort(int port);
    QString proxyAddress() const;
    void setProxyAddress(const QString& proxyAddress);
    int timeout() const;
    void setTimeout(int timeout);
    // Seconds since 1970 when the record was made.
    double version() const;
    void setVersion(double version);

private:
    mutable std::mutex mutex_;
    int maxTimeout_ = 0;
    int scope_ = 0;
    QString tavurlStr_;
    QStringList ipAdresses_;
    int port_ = 0;
    QString proxyAddress_;
    int timeout_ = 0;
    double version_ = 0;
};

using ResolvInfoList = QList<std::shared_ptr<ResolvInfo>>;

} // namespace tavmesh
