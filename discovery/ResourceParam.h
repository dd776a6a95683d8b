#pragma once

#include <QString>
#include <QVariant>
#include <memory>
#include <mutex>

namespace tavmesh {

class PropertyInfo;

// One name/value attribute of a resource description. Parameter objects are shared between a
// description and its copies, and are read and written from several threads: every field
// access is guarded. They are made by the hundred thousand (a repository's start): an object holds
// its fields and lock only, and logs through its class's logger.
class ResourceParam {
public:
    // Neither name nor value (both absent) until they are assigned.
    ResourceParam();
    ResourceParam(QString name, QString value);

    static std::shared_ptr<ResourceParam> create(const QString& name, const QString& value);

    QString name() const;
    void setName(const QString& name);
    QString value() const;
    void setValue(const QString& value);

    // Calls fn(name, value) with both fields under the parameter's lock and answers its result;
    // fn must not call back into this parameter.
    template <typename Fn> decltype(auto) withFields(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return fn(name_, value_);
    }

    bool isEqual(const ResourceParam& other) const;
    QString description() const;
    // A new parameter with the same name and value.
    std::shared_ptr<ResourceParam> copy() const;

    // Indexed property access: 0 is the name, 1 the value.
    int getPropertyCount() const;
    QVariant getPropertyWithIndex(int index) const;
    void setPropertyWithIndex(int index, const QVariant& value);
    // Fills info with the text type and the property's name; properties is not used.
    void getPropertyInfoWithIndex(int index, const QVariant& properties, PropertyInfo& info) const;

private:
    mutable std::mutex mutex_;
    QString name_;
    QString value_;
};

} // namespace tavmesh
