/*
 * Base of the importers, each of which reads one XML element. The parser talks to one importer at
 * a time, its delegate: the start tag of a nested element can pass control to a child importer,
 * and that element's closing tag passes it back. In between, text gathers in currentString, and
 * the closing tag of an attribute turns it into a typed entry of values_, indexed like the
 * entity's attributes. The element's own closing tag calls make(), where the subclass builds its
 * result.
 */
#include "partnership/xml/AnyXMLImport.h"

#include "core/Base64.h"
#include "partnership/PartnershipManager.h"
#include "partnership/TextNumber.h"
#include "partnership/model/PartnershipModel.h"
#include "partnership/xml/ImportParser.h"
#include "partnership/xml/ParamXMLImport.h"
#include "platform/xml/XmlParser.h"

namespace tavmesh {

namespace {

const EntityDescription* entityNamed(const char* name) {
    const ObjectModel* model = PartnershipModel::model();
    return model != nullptr ? model->entity(QString::fromLatin1(name)) : nullptr;
}

} // namespace

AnyXMLImport::AnyXMLImport(const QString& className, const char* entityName)
    : LoggableObject(className), entity_(entityNamed(entityName)), element_(QString::fromLatin1(entityName)),
      values_(entity_ != nullptr ? entity_->attributes().size() : 0) {}

AnyXMLImport::~AnyXMLImport() {
    // Descendants are moved into a flat list and destroyed one by one, so that deeply nested input
    // cannot exhaust the stack through recursive destructors.
    std::vector<std::unique_ptr<AnyXMLImport>> pending = std::move(children_);
    while (!pending.empty()) {
        std::unique_ptr<AnyXMLImport> next = std::move(pending.back());
        pending.pop_back();
        if (next) {
            for (auto& grandchild : next->children_) {
                pending.push_back(std::move(grandchild));
            }
            next->children_.clear();
        }
    }
}

void AnyXMLImport::didStartElement(ImportParser& parser, const QString& name) {
    if (name == element_) {
        started_ = true;
    } else if (AnyXMLImport* child = childFor(name)) {
        handTo(parser, child, name);
    }
}

void AnyXMLImport::handTo(ImportParser& parser, AnyXMLImport* child, const QString& name) {
    child->setParent(this);
    parser.setDelegate(child);
    // The child gets the same start tag again, as that is what sets its started_. Its parent is
    // set first, because the child returns control there when it ends.
    child->didStartElement(parser, name);
}

AnyXMLImport* AnyXMLImport::childFor(const QString& name) {
    if (name == Tags::kParam && element_ != Tags::kParam) {
        return newChild<ParamXMLImport>(kParamSlot);
    }
    return nullptr;
}

void AnyXMLImport::foundCharacters(ImportParser&, QByteArrayView utf8) {
    if (currentString.isNull()) {
        currentString = QByteArray(utf8.data(), utf8.size());
    } else {
        currentString.append(utf8);
    }
    if (currentString.isNull()) { // empty pieces still count as text that arrived
        currentString = QByteArray("", 0);
    }
}

void AnyXMLImport::didEndElement(ImportParser& parser, const QString& name) {
    if (started_ && !take(name)) {
        const int attribute = entity_ != nullptr ? entity_->attributeIndex(name) : -1;
        if (name == element_) {
            if (!make(parser.manager())) {
                parser.abortParsing();
                return;
            }
            if (parent_ != nullptr) {
                parser.setDelegate(parent_);
                // The closing tag is passed on so that the parent can collect the child's result:
                // a closing Param ends the child here and then reaches the Param branch below in
                // the parent.
                parent_->didEndElement(parser, name);
            }
        } else if (attribute >= 0) {
            const QString value = platform::XmlParser::trimmedText(currentString);
            values_[size_t(attribute)] = converted(entity_->attributes()[size_t(attribute)].type, value);
        } else if (name == Tags::kParam) {
            addTo(params, resultOf(child<ParamXMLImport>(kParamSlot)));
        }
    }
    // Cleared so that the text of one element does not run into the next.
    currentString = QByteArray();
}

QString AnyXMLImport::readText(int attribute) const {
    // A negative index becomes a huge size_t, so it counts as absent like one past the end.
    const QVariant& v = size_t(attribute) < values_.size() ? values_[size_t(attribute)] : QVariant();
    return v.isValid() ? v.toString() : QString();
}

QString AnyXMLImport::ownerID() const {
    return PartnershipManager::ownerOfID(oid());
}

void AnyXMLImport::restore(ManagedObject& object) const {
    // Attributes that the text did not give are copied too, as invalid values. The object's
    // attributes must be laid out like those of entity_, since only the index links them.
    for (size_t i = 0; i < values_.size(); ++i) {
        object.setValue(int(i), values_[i]);
    }
}

QVariant AnyXMLImport::converted(AttributeType type, const QString& text) {
    switch (type) {
    case AttributeType::Text:
        return QVariant(text);
    case AttributeType::Int32:
        // Numbers and dates alike: read in 64 bits, kept in 32, saturated.
        return QVariant(TextNumber::saturated(TextNumber::leadingInteger(text)));
    case AttributeType::Boolean:
        return QVariant(TextNumber::yesNo(text));
    case AttributeType::Bytes:
        // Text that cannot be decoded leaves the attribute absent, and the import goes on.
        if (auto bytes = Base64::decode(text)) {
            return QVariant(*bytes);
        }
        return {};
    }
    return {};
}

} // namespace tavmesh
