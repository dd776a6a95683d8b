#pragma once

#include "discovery/ResourceParam.h"

#include <QList>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace tavmesh {

class ResourceDescription;
using ResourceParamList = QList<std::shared_ptr<ResourceParam>>;
using ResourceDescriptionList = QList<std::shared_ptr<ResourceDescription>>;

// The unit of discovery: a resource with its ordered name/value parameters. The same record
// serves as a discovery template whose fields and parameter values are patterns.
class ResourceDescription {
public:
    // The description's own fields, beside its parameters.
    struct Fields {
        QString checksum;
        QString owner;
        QString resName;
        QString resType;
        QString uid;
        qint32 version = 0;
    };

    // Empty texts, version 0, no parameters.
    ResourceDescription();
    // A description made whole at once, as a reader makes it.
    ResourceDescription(Fields fields, ResourceParamList params);
    virtual ~ResourceDescription();
    ResourceDescription(const ResourceDescription&) = delete;
    ResourceDescription& operator=(const ResourceDescription&) = delete;

    static std::shared_ptr<ResourceDescription> create();
    static std::shared_ptr<ResourceDescription> create(Fields fields, ResourceParamList params);

    // Calls fn(fields) with the fields under the description's lock and answers its result, so that
    // a reader of all of them takes the lock once; fn must not call back into this description.
    template <typename Fn> decltype(auto) withFields(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return fn(std::as_const(fields_));
    }

    QString checksum() const;
    void setChecksum(const QString& checksum);
    QString owner() const;
    void setOwner(const QString& owner);
    QString resName() const;
    void setResName(const QString& resName);
    QString resType() const;
    void setResType(const QString& resType);
    QString uid() const;
    void setUid(const QString& uid);
    qint32 version() const;
    void setVersion(qint32 version);

    // For a store that files this description by its uid: from now on each change of the uid is
    // counted in watchedUidChanges(), so that the store sees its file is out of date.
    void watchUid();
    // Changes of watched uids (and of described resources replaced in a store) in this process,
    // counted after each change is made.
    static quint64 watchedUidChanges();
    static void countWatchedUidChange();

    // The description's own list (not a copy); callers that edit it while another thread
    // reads it hold their own lock.
    ResourceParamList& params();
    const ResourceParamList& params() const;
    // Replaces the contents with the given parameter objects.
    void setParams(const ResourceParamList& params);

    // Override: the first parameter of the same name takes the new value (the new object is not
    // added); otherwise the parameter object is appended. A null parameter is ignored.
    void addParam(const std::shared_ptr<ResourceParam>& param, bool override);
    void removeAllParamsNamed(const QString& name);
    // Value of the first parameter of that name, or a null text.
    QString paramValueForName(const QString& name) const;

    // Same resource, same version and the same parameters in any order (checksum aside).
    bool isEqual(const ResourceDescription& other) const;
    // Same owner, name, type and uid.
    bool isSame(const ResourceDescription& other) const;
    // Same resource with a strictly higher version.
    bool isNewer(const ResourceDescription& other) const;

    virtual QString description() const;

    // Always a plain description, also for a subclass; the parameter objects are shared.
    std::shared_ptr<ResourceDescription> copy() const;

private:
    mutable std::mutex mutex_;
    Fields fields_;
    ResourceParamList params_;
    std::atomic<bool> uidWatched_{false};
};

} // namespace tavmesh
