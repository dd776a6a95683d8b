#include "discovery/ResourceDescriptionXMLParser.h"

#include <limits>

namespace tavmesh {

namespace {
// Element names as the parser hands them over (UTF-8), so that matching converts nothing.
constexpr QUtf8StringView kResDescr = "ResDescr";
constexpr QUtf8StringView kResPar = "ResPar";
constexpr QUtf8StringView kParamName = "n";
constexpr QUtf8StringView kParamValue = "v";
constexpr QUtf8StringView kChecksum = "chk";
constexpr QUtf8StringView kOwner = "owner";
constexpr QUtf8StringView kName = "name";
constexpr QUtf8StringView kType = "type";
constexpr QUtf8StringView kUid = "uid";
constexpr QUtf8StringView kVersion = "ver";
} // namespace

void ResourceDescriptionXMLParser::reset() {
    parser = nullptr;
    currentString.clear();
    collecting = false;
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

void ResourceDescriptionXMLParser::startElement(QUtf8StringView name, const platform::XmlAttributes&) {
    collecting = true;
    if (name == kResDescr) {
        desc = ResourceDescription::create();
        params.clear();
        isResourceDescription = true;
    } else if (name == kResPar) {
        param = std::make_shared<ResourceParam>();
        isResourceParam = true;
    }
}

void ResourceDescriptionXMLParser::characters(QUtf8StringView text) {
    // Text after an element's end and before the next element's start belongs to no value.
    if (collecting) {
        currentString.append(text.data(), size_t(text.size()));
    }
}

void ResourceDescriptionXMLParser::endElement(QUtf8StringView name) {
    const bool read = isResourceDescription && desc;
    // Converted once, and only when a description is being read.
    const QString value = read ? platform::XmlParser::trimmedText(
                                     QByteArrayView(currentString.data(), qsizetype(currentString.size())))
                               : QString();
    currentString.clear();
    collecting = false;
    if (!read) {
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
