#pragma once

#include "core/LoggableObject.h"
#include "partnership/xml/PartnershipXMLTags.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace tavmesh {

class BasicPersistentObject;
class ImportParser;
class Param;
class PartnershipManager;
class PersistentObject;

// The common part of every partnership XML importer. An importer reads one object's element: it
// collects the text of each value element, hands each nested object to a new child importer and
// takes the child's object when the child hands control back, and at the end of its own element
// makes the object through the manager's create operation, restores the oid and version of the
// text and hands control back to its parent. A refused creation aborts the whole parse.
class AnyXMLImport : public LoggableObject {
public:
    AnyXMLImport(const QString& className, QLatin1String element);
    // Child importers are let go one after the other, so that a deep tree does not recurse.
    ~AnyXMLImport() override;

    virtual void didStartElement(ImportParser& parser, const QString& name);
    void foundCharacters(ImportParser& parser, const QString& text);
    void didEndElement(ImportParser& parser, const QString& name);

    AnyXMLImport* parent() const { return parent_; }
    void setParent(AnyXMLImport* parent) { parent_ = parent; }

protected:
    using Tags = PartnershipXMLTags;

    // A value element or the end of a nested object this importer reads; false for any other name.
    virtual bool take(const QString& element, const QString& value) = 0;
    // Makes the object; false when its creation was refused.
    virtual bool make(PartnershipManager& manager) = 0;
    // The child importer for a nested object starting here, made anew; null for none.
    virtual AnyXMLImport* childFor(const QString& name);

    bool isStarted() const { return started_; }
    void setStarted() { started_ = true; }
    // The oid up to its first "#"; a null text without an oid.
    QString ownerID() const;
    // The oid and version of the text, and for a persistent object the parameters read.
    void restore(BasicPersistentObject& object) const;
    void restore(PersistentObject& object) const;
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

    // Conversions of a value element's text; each element that did not occur stays absent.
    // Numbers and dates alike: read in 64 bits, kept in 32, saturated.
    static qint32 integer(const QString& text);
    static bool yesNo(const QString& text);
    static std::optional<QByteArray> base64(const QString& text);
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

    static constexpr size_t kParamSlot = 0;

    // Character data since the latest end of an element; null while none arrived.
    QString currentString;
    QString oid;
    QString version;
    // Absent until the first parameter.
    std::optional<QList<std::shared_ptr<Param>>> params;

private:
    const QLatin1String element_;
    AnyXMLImport* parent_ = nullptr;
    bool started_ = false;
    std::vector<std::unique_ptr<AnyXMLImport>> children_;
};

} // namespace tavmesh
