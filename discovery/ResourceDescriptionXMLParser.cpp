#include "discovery/ResourceDescriptionXMLParser.h"

#include "platform/xml/XmlLayoutReader.h"

#include <QVarLengthArray>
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

// The number a version's text begins with; out-of-range numbers saturate at the 32-bit limits.
qint32 leadingInteger(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    qint64 magnitude = 0;
    constexpr qint64 kCap = qint64(std::numeric_limits<qint32>::max()) + 1;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        magnitude = std::min(kCap, magnitude * 10 + (text.at(i).unicode() - u'0'));
    }
    const qint64 signedValue = negative ? -magnitude : magnitude;
    return static_cast<qint32>(std::clamp<qint64>(signedValue, std::numeric_limits<qint32>::min(),
                                                  std::numeric_limits<qint32>::max()));
}

// Reads exactly the layout DiscoveryUtils::resourceToXmlString writes (its last line feed may be
// missing, as in a text read back from a message), as long as every text in it is plain
// (XmlLayoutReader): one description, made as the XML parser's events make it. A store reads its
// whole repository back so at its start, and a registration its description. Anything else is left
// to the XML parser, which reads these texts alike (tested side by side).
class OwnLayoutReader {
public:
    explicit OwnLayoutReader(QByteArrayView xml) : in_(xml) {}

    std::shared_ptr<ResourceDescription> read() {
        using Text = QString ResourceDescription::Fields::*;
        struct Field {
            QByteArrayView open;
            QByteArrayView close;
            Text text;
        };
        // The writer's fields before the parameters, and after them but for the version.
        static constexpr Field kHead[] = {{"<chk>", "</chk>\n", &ResourceDescription::Fields::checksum},
                                          {"<owner>", "</owner>\n", &ResourceDescription::Fields::owner}};
        static constexpr Field kTail[] = {{"<name>", "</name>\n", &ResourceDescription::Fields::resName},
                                          {"<type>", "</type>\n", &ResourceDescription::Fields::resType},
                                          {"<uid>", "</uid>\n", &ResourceDescription::Fields::uid}};
        if (!in_.literal("<ResDescr>\n")) {
            return nullptr;
        }
        ResourceDescription::Fields fields;
        const auto readFields = [&](const auto& kinds) {
            for (const Field& field : kinds) {
                if (!element(field.open, field.close, &(fields.*field.text))) {
                    return false;
                }
            }
            return true;
        };
        if (!readFields(kHead)) {
            return nullptr;
        }
        // Gathered first, so that the list is made once at its size.
        QVarLengthArray<std::shared_ptr<ResourceParam>, kGatheredParams> gathered;
        while (in_.literal("<ResPar>\n")) {
            // A parameter's name or value left out stays absent.
            QString name;
            QString value;
            element("<n>", "</n>\n", &name);
            element("<v>", "</v>\n", &value);
            if (broken_ || !in_.literal("</ResPar>\n")) {
                return nullptr;
            }
            gathered.append(std::make_shared<ResourceParam>(std::move(name), std::move(value)));
        }
        ResourceParamList params;
        params.reserve(gathered.size());
        for (auto& param : gathered) {
            params.append(std::move(param));
        }
        QString version;
        if (!readFields(kTail) || !element("<ver>", "</ver>\n", &version)) {
            return nullptr;
        }
        fields.version = leadingInteger(version);
        const bool closed = in_.literal("</ResDescr>") && (in_.literal("\n") || in_.atEnd());
        return closed && in_.atEnd() ? ResourceDescription::create(std::move(fields), std::move(params)) : nullptr;
    }

private:
    // The parameters a description usually has at most.
    static constexpr qsizetype kGatheredParams = 16;

    // Whether the element comes next, as the writer writes it: its text is then read into text. One
    // that begins but does not end so marks the text broken.
    bool element(QByteArrayView open, QByteArrayView close, QString* text) {
        if (broken_ || !in_.literal(open)) {
            return false;
        }
        const auto bytes = in_.elementText();
        if (!bytes || !in_.literal(close)) {
            broken_ = true;
            return false;
        }
        *text = platform::XmlLayoutReader::trimmedText(*bytes);
        return true;
    }

    platform::XmlLayoutReader in_;
    bool broken_ = false;
};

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
    if (auto description = OwnLayoutReader(xml).read()) {
        return ResourceDescriptionList{std::move(description)};
    }
    return parseAll(xml);
}

std::optional<ResourceDescriptionList> ResourceDescriptionXMLParser::parseAll(const QByteArray& xml) {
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
    reset();
    if (xml.size() > kMaxXmlBytes) {
        return nullptr;
    }
    // The own layout holds one description, made without a list.
    if (auto description = OwnLayoutReader(xml).read()) {
        return description;
    }
    const std::optional<ResourceDescriptionList> all = parseAll(xml);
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

} // namespace tavmesh
