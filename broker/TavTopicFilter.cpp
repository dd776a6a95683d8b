/*
 * Holds the query fields of a topic filter and routes the values built by TavFilter to them by
 * attribute number. Each field can be reached both by its number and by its own setter, with the
 * same effect.
 */
#include "broker/TavTopicFilter.h"

namespace tavmesh {

void TavTopicFilter::setValue(const QString& value, int att) {
    switch (att) {
    case kAttName:
        setName(value);
        break;
    case kAttRegistredID:
        setRegistredID(value);
        break;
    case kAttOwner:
        setOwner(value);
        break;
    case kAttLocation:
        setLocation(value);
        break;
    // Unknown numbers are dropped silently, so a number meant for TavEventFilter, such as 4,
    // changes nothing.
    default:
        break;
    }
}

QString TavTopicFilter::name() const {
    return read(name_);
}
void TavTopicFilter::setName(const QString& name) {
    store(name_, name);
}
QString TavTopicFilter::registredID() const {
    return read(registredID_);
}
void TavTopicFilter::setRegistredID(const QString& registredID) {
    store(registredID_, registredID);
}
QString TavTopicFilter::owner() const {
    return read(owner_);
}
void TavTopicFilter::setOwner(const QString& owner) {
    store(owner_, owner);
}
QString TavTopicFilter::location() const {
    return read(location_);
}
void TavTopicFilter::setLocation(const QString& location) {
    store(location_, location);
}

} // namespace tavmesh
