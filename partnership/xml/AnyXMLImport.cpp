#include "partnership/xml/AnyXMLImport.h"

#include "core/Base64.h"
#include "partnership/PartnershipManager.h"
#include "partnership/TextNumber.h"
#include "partnership/model/PersistentObject.h"
#include "partnership/xml/ImportParser.h"
#include "partnership/xml/ParamXMLImport.h"

namespace tavmesh {

AnyXMLImport::AnyXMLImport(const QString& className, QLatin1String element)
    : LoggableObject(className), element_(element) {}

AnyXMLImport::~AnyXMLImport() {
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
    child->didStartElement(parser, name);
}

AnyXMLImport* AnyXMLImport::childFor(const QString& name) {
    if (name == Tags::kParam && element_ != Tags::kParam) {
        return newChild<ParamXMLImport>(kParamSlot);
    }
    return nullptr;
}

void AnyXMLImport::foundCharacters(ImportParser&, const QString& text) {
    if (currentString.isNull()) {
        currentString = text;
    } else {
        currentString += text;
    }
}

void AnyXMLImport::didEndElement(ImportParser& parser, const QString& name) {
    const QString value = currentString.isNull() ? QStringLiteral("") : currentString.trimmed();
    if (started_ && !take(name, value)) {
        if (name == element_) {
            if (!make(parser.manager())) {
                parser.abortParsing();
                return;
            }
            if (parent_ != nullptr) {
                parser.setDelegate(parent_);
                parent_->didEndElement(parser, name);
            }
        } else if (name == Tags::kOid) {
            oid = value;
        } else if (name == Tags::kVersion) {
            version = value;
        } else if (name == Tags::kParam) {
            addTo(params, resultOf(child<ParamXMLImport>(kParamSlot)));
        }
    }
    currentString = QString();
}

QString AnyXMLImport::ownerID() const {
    return PartnershipManager::ownerOfID(oid);
}

void AnyXMLImport::restore(BasicPersistentObject& object) const {
    object.setOid(oid);
    object.setVersion(version);
}

void AnyXMLImport::restore(PersistentObject& object) const {
    restore(static_cast<BasicPersistentObject&>(object));
    object.setParams(params.value_or(QList<std::shared_ptr<Param>>()));
}

qint32 AnyXMLImport::integer(const QString& text) {
    return TextNumber::saturated(TextNumber::leadingInteger(text));
}

bool AnyXMLImport::yesNo(const QString& text) {
    return TextNumber::yesNo(text);
}

std::optional<QByteArray> AnyXMLImport::base64(const QString& text) {
    return Base64::decode(text);
}

} // namespace tavmesh
