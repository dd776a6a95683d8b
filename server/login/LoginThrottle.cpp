#include "server/login/LoginThrottle.h"

#include <boost/asio/ip/address.hpp>

namespace tavmesh::server {

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}, Clock::now) {}

LoginThrottle::LoginThrottle(Limits limits, Now now)
    : limits_(limits), now_(std::move(now)), addresses_(std::max<qsizetype>(1, limits.maxAddresses)),
      names_(std::max<qsizetype>(1, limits.maxNames)) {}

bool LoginThrottle::admits(const QString& name, const QString& address) {
    const Clock::time_point now = now_();
    const QString source = sourceOf(address);
    std::lock_guard lock(mutex_);
    const int fromAddress = addresses_.failures(source, now);
    if (fromAddress >= limits_.maxFailuresPerAddress) {
        return false;
    }
    return fromAddress == 0 || name.isNull() || names_.failures(name, now) < limits_.maxFailuresPerName;
}

LoginThrottle::Started LoginThrottle::failed(const QString& name, const QString& address) {
    const Clock::time_point now = now_();
    const QString source = sourceOf(address);
    std::lock_guard lock(mutex_);
    Started started;
    started.addressHeld = addresses_.add(source, now, limits_.window) == limits_.maxFailuresPerAddress;
    if (!name.isNull()) {
        started.nameHeld = names_.add(name, now, limits_.window) == limits_.maxFailuresPerName;
    }
    return started;
}

QString LoginThrottle::sourceOf(const QString& address) {
    boost::system::error_code ec;
    const boost::asio::ip::address parsed = boost::asio::ip::make_address(address.toStdString(), ec);
    if (ec) {
        return address;
    }
    if (parsed.is_v4()) {
        return QString::fromStdString(parsed.to_string());
    }
    const boost::asio::ip::address_v6 v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) {
        return QString::fromStdString(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string());
    }
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    for (std::size_t i = kIpv6NetworkBits / 8; i < bytes.size(); ++i) {
        bytes[i] = 0;
    }
    return QStringLiteral("%1/%2")
        .arg(QString::fromStdString(boost::asio::ip::make_address_v6(bytes).to_string()))
        .arg(kIpv6NetworkBits);
}

int LoginThrottle::Table::failures(const QString& key, Clock::time_point now) const {
    const auto it = entries_.constFind(key);
    return it == entries_.constEnd() || it->windowEnd <= now ? 0 : it->failures;
}

int LoginThrottle::Table::add(const QString& key, Clock::time_point now, std::chrono::seconds window) {
    forgetEnded(now);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
        return ++it->failures;
    }
    if (entries_.size() >= maxEntries_) {
        forgetOldest();
    }
    const Clock::time_point windowEnd = now + window;
    entries_.insert(key, Entry{1, windowEnd});
    order_.emplace_back(key, windowEnd);
    return 1;
}

void LoginThrottle::Table::forgetEnded(Clock::time_point now) {
    while (!order_.empty() && order_.front().second <= now) {
        eraseIfCurrent(order_.front());
        order_.pop_front();
    }
}

void LoginThrottle::Table::forgetOldest() {
    while (!order_.empty()) {
        const bool erased = eraseIfCurrent(order_.front());
        order_.pop_front();
        if (erased) {
            return;
        }
    }
}

bool LoginThrottle::Table::eraseIfCurrent(const std::pair<QString, Clock::time_point>& item) {
    const auto it = entries_.find(item.first);
    if (it == entries_.end() || it->windowEnd != item.second) {
        return false;
    }
    entries_.erase(it);
    return true;
}

} // namespace tavmesh::server
