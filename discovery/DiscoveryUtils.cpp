/*
 * Turns a resource description into its markup text and merges two lists of descriptions. The
 * writer appends to one string in a fixed field order and passes each parameter to the helper that
 * also serves the single-parameter writer, so both give a parameter the same form. The merge works
 * on its own copy of the first list and shares the description objects instead of cloning them.
 */
#include "discovery/DiscoveryUtils.h"

#include "core/Extensions.h"

namespace tavmesh {

namespace {

// No quote character is escaped.
constexpr int kNoQuote = -1;

// The tags go in as given and only the value is escaped. A null value still gets its pair of tags,
// so a caller that must tell null from empty has to test first, as appendParam does.
void appendElement(QString& out, QLatin1String open, const QString& value, QLatin1String close) {
    out += open;
    out += Extensions::writeEscapedWithQuote(value, kNoQuote);
    out += close;
}

// Room for an element's markup around its text.
constexpr qsizetype kElementRoom = 24;

void appendParam(QString& out, const ResourceParam& param) {
    // A parameter without a name or value leaves its element out, so that it reads back the same.
    QString name;
    QString value;
    param.withFields([&](const QString& n, const QString& v) {
        name = n;
        value = v;
    });
    out += QLatin1String("<ResPar>\n");
    // The test is for null, not for empty: an empty name still gets its element.
    if (!name.isNull()) {
        appendElement(out, QLatin1String("<n>"), name, QLatin1String("</n>\n"));
    }
    if (!value.isNull()) {
        appendElement(out, QLatin1String("<v>"), value, QLatin1String("</v>\n"));
    }
    out += QLatin1String("</ResPar>\n");
}

} // namespace

QString DiscoveryUtils::resourceParamToXmlString(const ResourceParam& param) {
    QString out;
    appendParam(out, param);
    return out;
}

QString DiscoveryUtils::resourceToXmlString(const ResourceDescription& desc) {
    const QString checksum = desc.checksum();
    const QString owner = desc.owner();
    const QString name = desc.resName();
    const QString type = desc.resType();
    const QString uid = desc.uid();
    // Written into one block, its room reckoned first (escapes may ask for more).
    qsizetype room = 6 * kElementRoom + checksum.size() + owner.size() + name.size() + type.size() + uid.size();
    // For example, a name of 4 and a value of 6 characters reserve 72 + 10 = 82, while the markup
    // needs 35 + 10 = 45, which leaves 37 for escapes.
    for (const auto& param : desc.params()) {
        if (param) {
            param->withFields([&](const QString& n, const QString& v) { room += 3 * kElementRoom + n.size() + v.size(); });
        }
    }
    QString out;
    out.reserve(room);
    out += QLatin1String("<ResDescr>\n");
    appendElement(out, QLatin1String("<chk>"), checksum, QLatin1String("</chk>\n"));
    appendElement(out, QLatin1String("<owner>"), owner, QLatin1String("</owner>\n"));
    for (const auto& param : desc.params()) {
        if (param) {
            appendParam(out, *param);
        }
    }
    appendElement(out, QLatin1String("<name>"), name, QLatin1String("</name>\n"));
    appendElement(out, QLatin1String("<type>"), type, QLatin1String("</type>\n"));
    appendElement(out, QLatin1String("<uid>"), uid, QLatin1String("</uid>\n"));
    out += QLatin1String("<ver>");
    out += QString::number(desc.version());
    out += QLatin1String("</ver>\n</ResDescr>\n");
    return out;
}

std::optional<ResourceDescriptionList>
DiscoveryUtils::removeDescriptionDuplicatesBetween(const std::optional<ResourceDescriptionList>& first,
                                                   const std::optional<ResourceDescriptionList>& second) {
    // When both lists are absent the result is absent too, not an empty list.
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
        // The scan goes on after a match, so every older copy is replaced. With version 1 held
        // twice and version 2 incoming, both slots end up sharing the version 2 object and nothing
        // is appended.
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
            // An appended entry takes part in the scans for later ones, so repeats within the
            // second list are merged as well.
            result.append(x);
        }
    }
    return result;
}

} // namespace tavmesh
