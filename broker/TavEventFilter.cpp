/*
 * Holds the query fields of an event filter and routes numbered values to them. The pattern and
 * exact-value methods of TavFilter end in setValue(), which picks the setter for the attribute
 * number; the setter stores the text, and a getter hands it back when the query is built from the
 * filter.
 */
#include "broker/TavEventFilter.h"

namespace tavmesh {

// The location has no attribute number, so no pattern method reaches it: setLocation() takes its
// text as given, in one of the forms TavFilter describes.
void TavEventFilter::setValue(const QString& value, int att) {
    switch (att) {
    case kAttName:
        setName(value);
        break;
    case kAttPublisher:
        setPublisher(value);
        break;
    case kAttTopicID:
        setTopicID(value);
        break;
    case kAttDescription:
        setDescription(value);
        break;
    case kAttRegistredID:
        setRegistredID(value);
        break;
    // An unknown number, say 7, leaves the fields as they were, without an error.
    default:
        break;
    }
}

QString TavEventFilter::name() const {
    return read(name_);
}
void TavEventFilter::setName(const QString& name) {
    store(name_, name);
}
QString TavEventFilter::registredID() const {
    return read(registredID_);
}
void TavEventFilter::setRegistredID(const QString& registredID) {
    store(registredID_, registredID);
}
QString TavEventFilter::publisher() const {
    return read(publisher_);
}
void TavEventFilter::setPublisher(const QString& publisher) {
    store(publisher_, publisher);
}
QString TavEventFilter::topicID() const {
    return read(topicID_);
}
void TavEventFilter::setTopicID(const QString& topicID) {
    store(topicID_, topicID);
}
QString TavEventFilter::location() const {
    return read(location_);
}
void TavEventFilter::setLocation(const QString& location) {
    store(location_, location);
}
QString TavEventFilter::description() const {
    return read(description_);
}
void TavEventFilter::setDescription(const QString& description) {
    store(description_, description);
}

} // namespace tavmesh
