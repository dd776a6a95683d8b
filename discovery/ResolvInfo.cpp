/*
 * Keeps the details of a reachable address behind one mutex per object. The getters and setters go
 * through two small helpers that lock for a single field, while copy and description hold the lock
 * across the fields they read and so see one consistent state. Two getter calls in a row may
 * straddle another thread's write.
 */
#include "discovery/ResolvInfo.h"

namespace tavmesh {

namespace {

// Returns by value, so the copy is made before the lock is released and the caller holds no
// reference into the guarded field.
template <typename T> T read(std::mutex& mutex, const T& field) {
    std::lock_guard lock(mutex);
    return field;
}

template <typename T> void write(std::mutex& mutex, T& field, const T& value) {
    std::lock_guard lock(mutex);
    field = value;
}

} // namespace

std::shared_ptr<ResolvInfo> ResolvInfo::copy() const {
    auto other = std::make_shared<ResolvInfo>();
    // Only this object's mutex is needed: no other thread can reach the new one yet.
    std::lock_guard lock(mutex_);
    other->maxTimeout_ = maxTimeout_;
    other->scope_ = scope_;
    other->tavurlStr_ = tavurlStr_;
    other->ipAdresses_ = ipAdresses_;
    other->port_ = port_;
    other->proxyAddress_ = proxyAddress_;
    other->timeout_ = timeout_;
    other->version_ = version_;
    return other;
}

QString ResolvInfo::description() const {
    // The fields are read directly below, as a getter would lock the same non-recursive mutex
    // again.
    std::lock_guard lock(mutex_);
    QString text;
    if (!tavurlStr_.isNull()) {
        text += tavurlStr_;
    }
    text += QStringLiteral(":(") + ipAdresses_.join(QStringLiteral(", ")) + QLatin1Char(')');
    text += QStringLiteral(" - %1 - ").arg(port_);
    if (!proxyAddress_.isNull()) {
        text += proxyAddress_;
    }
    return text;
}

int ResolvInfo::maxTimeout() const {
    return read(mutex_, maxTimeout_);
}

void ResolvInfo::setMaxTimeout(int value) {
    write(mutex_, maxTimeout_, value);
}

int ResolvInfo::scope() const {
    return read(mutex_, scope_);
}

void ResolvInfo::setScope(int value) {
    write(mutex_, scope_, value);
}

QString ResolvInfo::tavurlStr() const {
    return read(mutex_, tavurlStr_);
}

void ResolvInfo::setTavurlStr(const QString& value) {
    write(mutex_, tavurlStr_, value);
}

QStringList ResolvInfo::ipAdresses() const {
    return read(mutex_, ipAdresses_);
}

void ResolvInfo::setIpAdresses(const QStringList& value) {
    write(mutex_, ipAdresses_, value);
}

int ResolvInfo::port() const {
    return read(mutex_, port_);
}

void ResolvInfo::setPort(int value) {
    write(mutex_, port_, value);
}

QString ResolvInfo::proxyAddress() const {
    return read(mutex_, proxyAddress_);
}

void ResolvInfo::setProxyAddress(const QString& value) {
    write(mutex_, proxyAddress_, value);
}

int ResolvInfo::timeout() const {
    return read(mutex_, timeout_);
}

void ResolvInfo::setTimeout(int value) {
    write(mutex_, timeout_, value);
}

double ResolvInfo::version() const {
    return read(mutex_, version_);
}

void ResolvInfo::setVersion(double value) {
    write(mutex_, version_, value);
}

} // namespace tavmesh
