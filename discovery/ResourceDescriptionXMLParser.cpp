#include "discovery/ResourceDescriptionXMLParser.h"

#include <limits>

namespace tavmesh {

namespace {
const QString kResDescr = QStringLiteral("ResDescr");
const QString kResPar = QStringLiteral("ResPar");
const QString kParamName = QStringLiteral("n");
const QString kParamValue = QStringLiteral("v");
const QString kChecksum = QStringLiteral("chk");
const QString kOwner = QStringLiteral("owner");
const QString kName = QStringLiteral("name");
const QString kType = QStringLiteral("type");
const QString kUid = QStringLiteral("uid");
const QString kVersion = QStringLiteral("ver");
} // namespace

void ResourceDescriptionXMLParser::reset() {
    parser = nullptr;
    currentString = QString();
    isResourceDescription = false;
    isResourceParam = false;
    desc.reset();
    descsResult.clear();
    param.reset();
    params.clear();
}

std::optional<ResourceDescriptionList>
ResourceDescriptionXMLParser::loadAllResourceDescriptionFromXML(const QByteArray& xml) {
    reset();
    if (xml.size() > kMaxXmlBytes) {
        return std::nullopt;
    }
    platform::XmlParser xmlParser(*this);
    parser = &xmlParser;
    const bool ok = xmlParser.parse(xml);
    ResourceDescriptionList result = std::move(descsResult);
    reset();
    if (!ok) {
        return std::nullopt;
    }
    return result;
}

std::shared_ptr<ResourceDescription>
ResourceDescriptionXMLParser::loadResourceDescriptionFromXML(const QByteArray& xml) {
    const std::optional<ResourceDescriptionList> all = loadAllResourceDescriptionFromXML(xml);
    if (!all || all->isEmpty()) {
        return nullptr;
    }
    return all->first();
}

void ResourceDescriptionXMLParser::startElement(const QString& name, const QMap<QString, QString>&) {
    if (currentString.isNull()) {
        currentString = QLatin1String("");
    }
    if (name == kResDescr) {
        desc = ResourceDescription::create();
        params.clear();
        isResourceDescription = true;
    } else if (name == kResPar) {
        param = std::make_shared<ResourceParam>();
        isResourceParam = true;
    }
}

void ResourceDescriptionXMLParser::characters(const QString& text) {
    // Text after an element's end and before the next element's start belongs to no value.
    if (!currentString.isNull()) {
        currentString += text;
    }
}

void ResourceDescriptionXMLParser::endElement(const QString& name) {
    const QString value = currentString.isNull() ? QLatin1String("") : currentString.trimmed();
    currentString = QString();
    if (!isResourceDescription || !desc) {
        return;
    }
    if (isResourceParam && param) {
        if (name == kResPar) {
            isResourceParam = false;
            params.append(param);
            param.reset();
        } else if (name == kParamName) {
            param->setName(value);
        } else if (name == kParamValue) {
            param->setValue(value);
        }
    }
    if (name == kResDescr) {
        isResourceDescription = false;
        desc->setParams(params);
        descsResult.append(desc);
        desc.reset();
        params.clear();
    } else if (name == kChecksum) {
        desc->setChecksum(value);
    } else if (name == kOwner) {
        desc->setOwner(value);
    } else if (name == kName) {
        desc->setResName(value);
    } else if (name == kType) {
        desc->setResType(value);
    } else if (name == kUid) {
        desc->setUid(value);
    } else if (name == kVersion) {
        desc->setVersion(leadingInteger(value));
    }
}

qint32 ResourceDescriptionXMLParser::leadingInteger(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    // Out-of-range numbers saturate at the 32-bit limits.
    qint64 magnitude = 0;
    constexpr qint64 kCap = qint64(std::numeric_limits<qint32>::max()) + 1;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        magnitude = std::min(kCap, magnitude * 10 + (text.at(i).unicode() - u'0'));
    }
    const qint64 signedValue = negative ? -magnitude : magnitude;
    return static_cast<qint32>(std::clamp<qint64>(signedValue, std::numeric_limits<qint32>::min(),
                                                  std::numeric_limits<qint32>::max()));
}

} // namespace tavmesh
