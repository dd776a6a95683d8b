/*
 * Counts open connections per source address and per login, both under one mutex. admit() takes a
 * place for the address and gives out a ticket; holdFor() may move that place to a login, and the
 * ticket's release() gives it back from wherever it then stands. Each ticket thus holds one place
 * at a time.
 */
#include "server/http/ConnectionShares.h"

namespace tavmesh::server {

std::optional<ConnectionShares::Ticket> ConnectionShares::admit(const QString& source) {
    {
        std::lock_guard lock(mutex_);
        int& count = bySource_[source];
        if (count >= limits_.perAddress) {
            // The lookup inserted a zero entry; with a limit of 0 it would stay for every refused
            // source.
            if (count == 0) {
                bySource_.remove(source);
            }
            return std::nullopt;
        }
        ++count;
    }
    return Ticket(shared_from_this(), source);
}

int ConnectionShares::countFor(const QString& source) const {
    std::lock_guard lock(mutex_);
    return bySource_.value(source);
}

int ConnectionShares::countForLogin(const QString& login) const {
    std::lock_guard lock(mutex_);
    return byLogin_.value(login);
}

void ConnectionShares::dropOne(QHash<QString, int>& counts, const QString& key) {
    const auto it = counts.find(key);
    if (it != counts.end() && --it.value() <= 0) {
        counts.erase(it);
    }
}

ConnectionShares::Ticket::Ticket(std::shared_ptr<ConnectionShares> shares, QString source)
    : shares_(std::move(shares)), source_(std::move(source)) {}

ConnectionShares::Ticket::Ticket(Ticket&& other) noexcept
    : shares_(std::move(other.shares_)), source_(std::move(other.source_)), login_(std::move(other.login_)) {
    other.shares_.reset();
}

ConnectionShares::Ticket& ConnectionShares::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The place held so far goes back first, or overwriting it would leave its count too high.
        release();
        shares_ = std::move(other.shares_);
        source_ = std::move(other.source_);
        login_ = std::move(other.login_);
        other.shares_.reset();
    }
    return *this;
}

ConnectionShares::Ticket::~Ticket() {
    release();
}

void ConnectionShares::Ticket::release() {
    if (!shares_) {
        return;
    }
    {
        std::lock_guard lock(shares_->mutex_);
        if (login_.isEmpty()) {
            dropOne(shares_->bySource_, source_);
        } else {
            dropOne(shares_->byLogin_, login_);
        }
    }
    // Only after the lock is gone: this may be the last reference, and the mutex lives in that
    // object.
    shares_.reset();
}

void ConnectionShares::Ticket::holdFor(const QString& login) {
    if (!shares_ || login.isEmpty() || login == login_) {
        return;
    }
    std::lock_guard lock(shares_->mutex_);
    int& count = shares_->byLogin_[login];
    if (count >= shares_->limits_.perLogin) {
        if (count == 0) {
            shares_->byLogin_.remove(login);
        }
        return;
    }
    // Raised before the old place is dropped: erasing from byLogin_ may invalidate this reference.
    ++count;
    if (login_.isEmpty()) {
        dropOne(shares_->bySource_, source_);
    } else {
        dropOne(shares_->byLogin_, login_);
    }
    login_ = login;
}

} // namespace tavmesh::server
