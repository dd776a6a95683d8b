#pragma once

#include "core/LoggableObject.h"
#include "partnership/model/PersistentObject.h"
#include "partnership/xml/PartnershipXMLTags.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace tavmesh {

class EntityDescription;
class ImportParser;
class PartnershipManager;

// The common part of every partnership XML importer. An importer reads one object's element, named
// after its entity: the text of each value element, named after an attribute, becomes that
// attribute's value; each nested object goes to a new child importer, whose object is taken when the
// child hands control back; at the end of its own element the importer makes the object through
// the manager's create operation, gives it every attribute of the text (absent those whose element
// did not occur, oid and version included) and hands control back to its parent. A refused creation
// aborts the whole parse.
class AnyXMLImport : public LoggableObject {
public:
    AnyXMLImport(const QString& className, const char* entityName);
    // Child importers are let go one after the other, so that a deep tree does not recurse.
    ~AnyXMLImport() override;

    virtual void didStartElement(ImportParser& parser, const QString& name);
    void foundCharacters(ImportParser& parser, QByteArrayView utf8);
    void didEndElement(ImportParser& parser, const QString& name);

    AnyXMLImport* parent() const { return parent_; }
    void setParent(AnyXMLImport* parent) { parent_ = parent; }
    // An attribute's text as read so far; null while its element has not occurred.
    QString readText(int attribute) const;

protected:
    using Tags = PartnershipXMLTags;

    // The end of a nested object this importer reads; false for any other name.
    virtual bool take(const QString&) { return false; }
    // Makes the object; false when its creation was refused.
    virtual bool make(PartnershipManager& manager) = 0;
    // The child importer for a nested object starting here, made anew; null for none.
    virtual AnyXMLImport* childFor(const QString& name);

    bool isStarted() const { return started_; }
    void setStarted() { started_ = true; }
    QString oid() const { return readText(BasicPersistentObject::kOid); }
    // The oid up to its first "#"; null without an oid.
    QString ownerID() const;

    // Gives a new object what the text holds and keeps it as the result; false without an object.
    template <class T> bool finish(std::shared_ptr<T> object, std::shared_ptr<T>& result) {
        if (!object) {
            return false;
        }
        restore(*object);
        if constexpr (std::is_base_of_v<PersistentObject, T>) {
            object->setParams(params.value_or(QList<std::shared_ptr<Param>>()));
        }
        result = std::move(object);
        return true;
    }

    // Replaces the child importer of a slot; slot 0 is the parameters'.
    template <class T> T* newChild(size_t slot) {
        if (children_.size() <= slot) {
            children_.resize(slot + 1);
        }
        auto child = std::make_unique<T>();
        T* raw = child.get();
        children_[slot] = std::move(child);
        return raw;
    }
    template <class T> T* child(size_t slot) const {
        return slot < children_.size() ? static_cast<T*>(children_[slot].get()) : nullptr;
    }
    // Hands control to a child for a nested object, with the start event that made it.
    void handTo(ImportParser& parser, AnyXMLImport* child, const QString& name);

    // What a child importer made; null without a child or before it made anything.
    template <class T> static auto resultOf(const T* reader) -> std::decay_t<decltype(reader->result())> {
        return reader != nullptr ? reader->result() : nullptr;
    }
    // The set is made with its first object; one added twice is held once when the set is stored.
    template <class T>
    static void addTo(std::optional<QList<std::shared_ptr<T>>>& set, std::shared_ptr<T> object) {
        if (!object) {
            return;
        }
        if (!set) {
            set.emplace();
        }
        set->append(std::move(object));
    }
    template <class T>
    static QList<std::shared_ptr<T>> all(const std::optional<QList<std::shared_ptr<T>>>& set) {
        return set.value_or(QList<std::shared_ptr<T>>());
    }

    static constexpr size_t kParamSlot = 0;

    // Character data (UTF-8) since the latest end of an element; null while none arrived.
    QByteArray currentString;
    // Absent until the first parameter.
    std::optional<QList<std::shared_ptr<Param>>> params;

private:
    void restore(ManagedObject& object) const;
    // The text of a value element as its attribute holds it.
    static QVariant converted(AttributeType type, const QString& text);

    const EntityDescription* entity_;
    const QString element_;
    // One per attribute of the entity; invalid while its element has not occurred.
    std::vector<QVariant> values_;
    AnyXMLImport* parent_ = nullptr;
    bool started_ = false;
    std::vector<std::unique_ptr<AnyXMLImport>> children_;
};

} // namespace tavmesh
