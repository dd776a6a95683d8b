/*
 * Holds one name and value pair under its own mutex and offers the pair again as indexed
 * properties, 0 for the name and 1 for the value. The indexed reads and writes go through the
 * plain getters and setters and so take the same lock. The three switches and the property count
 * must agree: a new property needs a case in each switch and a higher count.
 */
#include "discovery/ResourceParam.h"

#include "core/PropertyInfo.h"
#include "core/TavLogger.h"

namespace tavmesh {

namespace {
const QString kClassName = QStringLiteral("ResourceParam");
const QString kUnknownIndex = QStringLiteral(" Unknown type : param");
const QString kNameProperty = QStringLiteral("name");
const QString kValueProperty = QStringLiteral("value");
constexpr int kPropertyCount = 2;

// Parameters are made by the thousand (each description read, each template): the logger is
// looked up once.
const std::shared_ptr<TavLogger>& classLog() {
    // A function-local static is made on first use and only once, even when several threads arrive
    // together.
    static const std::shared_ptr<TavLogger> log = TavLogger::getLogFor(kClassName);
    return log;
}
} // namespace

ResourceParam::ResourceParam() = default;

ResourceParam::ResourceParam(QString name, QString value)
    : name_(std::move(name)), value_(std::move(value)) {}

std::shared_ptr<ResourceParam> ResourceParam::create(const QString& name, const QString& value) {
    return std::make_shared<ResourceParam>(name, value);
}

QString ResourceParam::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void ResourceParam::setName(const QString& name) {
    std::lock_guard lock(mutex_);
    name_ = name;
}

QString ResourceParam::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void ResourceParam::setValue(const QString& value) {
    std::lock_guard lock(mutex_);
    value_ = value;
}

bool ResourceParam::isEqual(const ResourceParam& other) const {
    if (&other == this) {
        return true;
    }
    return name() == other.name() && value() == other.value();
}

QString ResourceParam::description() const {
    // Both texts are filled in one pass, so a "%2" inside the name is not replaced by the value.
    return QStringLiteral("%1=%2").arg(name(), value());
}

std::shared_ptr<ResourceParam> ResourceParam::copy() const {
    // One lock covers both reads, so the name and value belong together; calling name() here would
    // lock the same mutex again.
    std::lock_guard lock(mutex_);
    return std::make_shared<ResourceParam>(name_, value_);
}

int ResourceParam::getPropertyCount() const {
    return kPropertyCount;
}

QVariant ResourceParam::getPropertyWithIndex(int index) const {
    switch (index) {
    case 0:
        return name();
    case 1:
        return value();
    default:
        // An unknown index answers an invalid QVariant and, unlike in the two methods below, logs
        // nothing.
        return {};
    }
}

void ResourceParam::setPropertyWithIndex(int index, const QVariant& value) {
    switch (index) {
    case 0:
        // A variant that cannot be turned into text stores an empty name.
        setName(value.toString());
        break;
    case 1:
        setValue(value.toString());
        break;
    default:
        classLog()->fatalMessage(kUnknownIndex, "-[ResourceParam setPropertyWithIndex:andValue:]");
        break;
    }
}

void ResourceParam::getPropertyInfoWithIndex(int index, const QVariant&, PropertyInfo& info) const {
    switch (index) {
    case 0:
        info.setType(PropertyInfo::stringTypeName());
        info.setName(kNameProperty);
        break;
    case 1:
        info.setType(PropertyInfo::stringTypeName());
        info.setName(kValueProperty);
        break;
    // An index other than 0 or 1 sets neither type nor name in info.
    default:
        classLog()->fatalMessage(kUnknownIndex,
                            "-[ResourceParam getPropertyInfoWithIndex:andProperties:andInfo:]");
        break;
    }
}

} // namespace tavmesh
