#include "discovery/DiscoveryUtils.h"

#include "core/Extensions.h"

namespace tavmesh {

namespace {

// No quote character is escaped.
constexpr int kNoQuote = -1;

void appendElement(QString& out, QLatin1String open, const QString& value, QLatin1String close) {
    out += open;
    out += Extensions::writeEscapedWithQuote(value, kNoQuote);
    out += close;
}

} // namespace

QString DiscoveryUtils::resourceParamToXmlString(const ResourceParam& param) {
    QString out = QStringLiteral("<ResPar>\n");
    // A parameter without a name or value leaves its element out, so that it reads back the same.
    const QString name = param.name();
    if (!name.isNull()) {
        appendElement(out, QLatin1String("<n>"), name, QLatin1String("</n>\n"));
    }
    const QString value = param.value();
    if (!value.isNull()) {
        appendElement(out, QLatin1String("<v>"), value, QLatin1String("</v>\n"));
    }
    out += QLatin1String("</ResPar>\n");
    return out;
}

QString DiscoveryUtils::resourceToXmlString(const ResourceDescription& desc) {
    QString out = QStringLiteral("<ResDescr>\n");
    appendElement(out, QLatin1String("<chk>"), desc.checksum(), QLatin1String("</chk>\n"));
    appendElement(out, QLatin1String("<owner>"), desc.owner(), QLatin1String("</owner>\n"));
    for (const auto& param : desc.params()) {
        if (param) {
            out += resourceParamToXmlString(*param);
        }
    }
    appendElement(out, QLatin1String("<name>"), desc.resName(), QLatin1String("</name>\n"));
    appendElement(out, QLatin1String("<type>"), desc.resType(), QLatin1String("</type>\n"));
    appendElement(out, QLatin1String("<uid>"), desc.uid(), QLatin1String("</uid>\n"));
    out += QLatin1String("<ver>");
    out += QString::number(desc.version());
    out += QLatin1String("</ver>\n</ResDescr>\n");
    return out;
}

std::optional<ResourceDescriptionList>
DiscoveryUtils::removeDescriptionDuplicatesBetween(const std::optional<ResourceDescriptionList>& first,
                                                   const std::optional<ResourceDescriptionList>& second) {
    if (!first) {
        return second;
    }
    if (!second) {
        return first;
    }
    ResourceDescriptionList result = *first;
    for (const auto& x : *second) {
        if (!x) {
            continue;
        }
        bool present = false;
        for (auto& at : result) {
            if (!at) {
                continue;
            }
            if (x->isNewer(*at)) {
                at = x;
            }
            if (at->isSame(*x)) {
                present = true;
            }
        }
        if (!present) {
            result.append(x);
        }
    }
    return result;
}

} // namespace tavmesh
