/*
 * Keeps the record of a topic: plain reads and stores of its fields, and access flags that can be
 * changed either unchecked or only by the owner. The unchecked stores serve to fill a topic from
 * server data; the owner-checked setters share one helper that compares the current login with the
 * owner.
 */
#include "broker/TavTopic.h"

#include "broker/BrokerAccess.h"
#include "broker/BrokerManager.h"

namespace tavmesh {

// The session id is left null rather than empty, which is what registerTopic() tests for.
TavTopic::TavTopic(const QString& name, const QString& description)
    : name_(name), description_(description) {}

// Operations such as subscribe() call shared_from_this(), which throws on a topic that no
// shared_ptr owns, so topics should be made here and not on the stack.
std::shared_ptr<TavTopic> TavTopic::create(const QString& name, const QString& description) {
    return std::make_shared<TavTopic>(name, description);
}

QString TavTopic::name() const {
    return read(name_);
}
QString TavTopic::description() const {
    return read(description_);
}
QString TavTopic::location() const {
    return read(location_);
}
QString TavTopic::owner() const {
    return read(owner_);
}
QString TavTopic::registrationDate() const {
    return read(registrationDate_);
}
QString TavTopic::registredID() const {
    return read(registredID_);
}
// There is no separate flag: the id is the state. unregisterTopic() returns the topic to
// unregistered by storing an empty id.
bool TavTopic::isRegistred() const {
    return !read(registredID_).isEmpty();
}
bool TavTopic::isReadAccessForAll() const {
    return read(readAccessForAll_);
}
bool TavTopic::isWriteAccessForAll() const {
    return read(writeAccessForAll_);
}
bool TavTopic::isAnonymousPublication() const {
    return read(anonymousPublication_);
}
bool TavTopic::isCommunicating() const {
    return read(isCommunicating_);
}
bool TavTopic::isInit() const {
    return read(isInit_);
}
QString TavTopic::sessionID() const {
    return read(sessionID_);
}
std::shared_ptr<BrokerManager> TavTopic::broker() const {
    return read(_brokerManager);
}

void TavTopic::setDescription(const QString& description) {
    store(description_, description);
}
void TavTopic::setLocation(const QString& location) {
    store(location_, location);
}
void TavTopic::setName(const QString& name) {
    store(name_, name);
}
void TavTopic::setOwner(const QString& owner) {
    store(owner_, owner);
}
void TavTopic::setRegistredID(const QString& registredID) {
    store(registredID_, registredID);
}
void TavTopic::setRegistrationDate(const QString& date) {
    store(registrationDate_, date);
}
// Differs from setReadAccessForAll() in skipping the owner check.
void TavTopic::setReadAccForAll(bool value) {
    store(readAccessForAll_, value);
}
void TavTopic::setWriteAccForAll(bool value) {
    store(writeAccessForAll_, value);
}
void TavTopic::setAnonyPublication(bool value) {
    store(anonymousPublication_, value);
}
// Without a manager start() obtains no session and send() fails, so this comes before the server
// operations.
void TavTopic::setBroker(const std::shared_ptr<BrokerManager>& broker) {
    store(_brokerManager, broker);
}

void TavTopic::setReadAccessForAll(bool value) {
    setFlagIfOwner(&TavTopic::readAccessForAll_, value);
}

void TavTopic::setWriteAccessForAll(bool value) {
    setFlagIfOwner(&TavTopic::writeAccessForAll_, value);
}

void TavTopic::setAnonymousPublication(bool value) {
    setFlagIfOwner(&TavTopic::anonymousPublication_, value);
}

// Nobody owns a topic whose owner is still empty, so its flags stay as they are.
void TavTopic::setFlagIfOwner(bool TavTopic::*flag, bool value) {
    // Asked for before the lock is taken, so that the record is not held while BrokerAccess works.
    const QString login = BrokerAccess::currentLogin();
    std::lock_guard lock(recordMutex());
    // The owner is compared and the flag written under one lock, so the owner cannot change in
    // between. A mismatch is silent: the caller has to read the flag back to learn whether it
    // changed.
    if (!login.isNull() && !owner_.isEmpty() && login == owner_) {
        this->*flag = value;
    }
}

} // namespace tavmesh
