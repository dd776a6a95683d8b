/*
 * Holds a resource's fields under a mutex and its parameter list beside them, outside that mutex.
 * The field accessors lock for one field at a time, and the comparisons are built on them, so they
 * do not hold two descriptions' locks at once. Copies share the parameter objects, so a value
 * changed through one description shows in the others. A description marked by watchUid adds to a
 * process-wide counter on each setUid, which a store can compare with the count it noted earlier.
 */
#include "discovery/ResourceDescription.h"

#include <QStringList>

namespace tavmesh {

namespace {
// Shared by every description: a store compares it with the value its file was made at.
std::atomic<quint64> uidChanges{0};
const QString kDescriptionFormat =
    QStringLiteral("Resource %1:\nType=%2\nOwner=%3\nUID=%4\nversion=%5\nparams=%6");
} // namespace

ResourceDescription::ResourceDescription()
    : fields_{QLatin1String(""), QLatin1String(""), QLatin1String(""), QLatin1String(""), QLatin1String(""), 0} {}

ResourceDescription::ResourceDescription(Fields fields, ResourceParamList params)
    : fields_(std::move(fields)), params_(std::move(params)) {}

ResourceDescription::~ResourceDescription() = default;

std::shared_ptr<ResourceDescription> ResourceDescription::create() {
    return std::make_shared<ResourceDescription>();
}

std::shared_ptr<ResourceDescription> ResourceDescription::create(Fields fields, ResourceParamList params) {
    return std::make_shared<ResourceDescription>(std::move(fields), std::move(params));
}

QString ResourceDescription::checksum() const {
    std::lock_guard lock(mutex_);
    return fields_.checksum;
}

void ResourceDescription::setChecksum(const QString& checksum) {
    std::lock_guard lock(mutex_);
    fields_.checksum = checksum;
}

QString ResourceDescription::owner() const {
    std::lock_guard lock(mutex_);
    return fields_.owner;
}

void ResourceDescription::setOwner(const QString& owner) {
    std::lock_guard lock(mutex_);
    fields_.owner = owner;
}

QString ResourceDescription::resName() const {
    std::lock_guard lock(mutex_);
    return fields_.resName;
}

void ResourceDescription::setResName(const QString& resName) {
    std::lock_guard lock(mutex_);
    fields_.resName = resName;
}

QString ResourceDescription::resType() const {
    std::lock_guard lock(mutex_);
    return fields_.resType;
}

void ResourceDescription::setResType(const QString& resType) {
    std::lock_guard lock(mutex_);
    fields_.resType = resType;
}

QString ResourceDescription::uid() const {
    std::lock_guard lock(mutex_);
    return fields_.uid;
}

// Counting comes after the new uid is in place, so a reader that sees the higher count also finds
// the new uid. Setting the same uid again counts too.
void ResourceDescription::setUid(const QString& uid) {
    {
        std::lock_guard lock(mutex_);
        fields_.uid = uid;
    }
    if (uidWatched_.load(std::memory_order_acquire)) {
        countWatchedUidChange();
    }
}

// Nothing clears the mark, and copy() does not carry it over: a copy starts unwatched.
void ResourceDescription::watchUid() {
    uidWatched_.store(true, std::memory_order_release);
}

quint64 ResourceDescription::watchedUidChanges() {
    return uidChanges.load(std::memory_order_acquire);
}

void ResourceDescription::countWatchedUidChange() {
    uidChanges.fetch_add(1, std::memory_order_acq_rel);
}

qint32 ResourceDescription::version() const {
    std::lock_guard lock(mutex_);
    return fields_.version;
}

void ResourceDescription::setVersion(qint32 version) {
    std::lock_guard lock(mutex_);
    fields_.version = version;
}

ResourceParamList& ResourceDescription::params() {
    return params_;
}

const ResourceParamList& ResourceDescription::params() const {
    return params_;
}

void ResourceDescription::setParams(const ResourceParamList& params) {
    // Handing back the list that params() returned changes nothing.
    if (&params == &params_) {
        return;
    }
    params_ = params;
}

void ResourceDescription::addParam(const std::shared_ptr<ResourceParam>& param, bool override) {
    if (!param) {
        return;
    }
    // With a=1, b=2, a=3 in the list, overriding with a=9 gives a=9, b=2, a=3. The existing object
    // is changed in place, so copies that share it see 9 as well.
    if (override) {
        const QString name = param->name();
        for (const auto& existing : std::as_const(params_)) {
            if (existing && existing->name() == name) {
                existing->setValue(param->value());
                return;
            }
        }
    }
    params_.append(param);
}

void ResourceDescription::removeAllParamsNamed(const QString& name) {
    params_.removeIf([&name](const std::shared_ptr<ResourceParam>& p) { return p && p->name() == name; });
}

QString ResourceDescription::paramValueForName(const QString& name) const {
    for (const auto& p : params_) {
        if (p && p->name() == name) {
            return p->value();
        }
    }
    // A parameter found with a null value gives the same answer as no parameter at all.
    return {};
}

// Each getter locks and unlocks by itself, so two threads comparing the same pair in opposite
// directions cannot deadlock here. The price is that the fields are not read as one snapshot.
bool ResourceDescription::isSame(const ResourceDescription& other) const {
    return owner() == other.owner() && resName() == other.resName() && resType() == other.resType() &&
           uid() == other.uid();
}

bool ResourceDescription::isNewer(const ResourceDescription& other) const {
    return isSame(other) && version() > other.version();
}

bool ResourceDescription::isEqual(const ResourceDescription& other) const {
    if (&other == this) {
        return true;
    }
    // Sizes are compared first because the loop below looks only from the other list into this
    // one.
    if (!isSame(other) || version() != other.version() || params_.size() != other.params_.size()) {
        return false;
    }
    for (const auto& theirs : other.params_) {
        bool found = false;
        for (const auto& mine : params_) {
            // Pointer equality settles shared objects and two null entries without reading them; a
            // null entry does not match a real one.
            if (mine == theirs || (mine && theirs && mine->isEqual(*theirs))) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

QString ResourceDescription::description() const {
    QStringList printed;
    printed.reserve(params_.size());
    for (const auto& p : params_) {
        // A null entry prints as an empty item, so the printed items still line up with the list.
        printed.append(p ? p->description() : QString());
    }
    const QString list =
        QStringLiteral("(\n    ") + printed.join(QStringLiteral(",\n    ")) + QStringLiteral("\n)");
    // The six texts are filled in one pass, so a "%1" inside a name or uid is printed as it
    // stands.
    return kDescriptionFormat.arg(resName(), resType(), owner(), uid(), QString::number(version()),
                                  printed.isEmpty() ? QStringLiteral("(\n)") : list);
}

std::shared_ptr<ResourceDescription> ResourceDescription::copy() const {
    auto result = std::make_shared<ResourceDescription>();
    {
        // All the fields are taken under one lock, so the copy does not mix two states of them.
        // The parameter list below is read outside it.
        std::lock_guard lock(mutex_);
        result->fields_ = fields_;
    }
    result->params_ = params_;
    return result;
}

} // namespace tavmesh
