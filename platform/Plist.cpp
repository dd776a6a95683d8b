/*
 * Converts property lists between their XML or binary form and QVariant trees, using libplist.
 * Reading screens the raw bytes for content the library mishandles, lets it build a node tree, and
 * copies that tree recursively into variants; one value that cannot be converted fails the whole
 * parse. Writing goes the other way, from variants to a node tree to bytes. In both directions the
 * root node is held by a PlistPtr, which frees the whole tree, while buffers handed out by the
 * library are copied and freed one by one.
 */
#include "platform/Plist.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <cstring>
#include <memory>
#include <plist/plist.h>

namespace tavmesh::platform {

namespace {

// Property list dates count seconds from 2001-01-01 00:00:00 UTC.
const QDateTime& plistEpoch() {
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return epoch;
}

// Freeing the root frees its children too, so only a root may be put into a PlistPtr, never a node
// taken from inside a tree.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Bounds the recursion of toVariant. The root is at depth 0, so a value at depth 257 is refused.
constexpr int kMaxDepth = 256;
constexpr const char* kNotAPlist = "The data couldn't be read because it isn't in the correct format.";

// The bytes 01 02 give 258. More than 8 bytes would push the first ones out of the result.
quint64 readBigEndian(const unsigned char* p, int size) {
    quint64 value = 0;
    for (int i = 0; i < size; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// The binary reader turns a UTF-16 string holding U+0000 into a node whose length disagrees with its
// text, and the library aborts when such a key is read back (it has no key reader taking a length). Every object is listed in the
// offset table, so one pass over it finds them. False also for a layout we cannot follow; the library
// refuses those anyway.
bool binaryObjectsAreReadable(const QByteArray& bytes) {
    constexpr qsizetype kHeader = 8;
    constexpr qsizetype kTrailer = 32;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto size = static_cast<quint64>(bytes.size());
    // A binary list has an 8-byte header in front and a 32-byte trailer at the end; anything
    // shorter would put the trailer reads below outside the buffer.
    if (size < kHeader + kTrailer) {
        return false;
    }
    const unsigned char* trailer = data + size - kTrailer;
    const int offsetSize = trailer[6];
    const quint64 objects = readBigEndian(trailer + 8, 8);
    const quint64 tableOffset = readBigEndian(trailer + 24, 8);
    const quint64 objectsEnd = size - kTrailer;
    // Dividing the room instead of multiplying the count keeps a huge count from overflowing. With
    // the table at 60, its end at 68 and 1-byte offsets, at most 8 objects fit.
    if (offsetSize < 1 || offsetSize > 8 || tableOffset < kHeader || tableOffset >= objectsEnd ||
        objects > (objectsEnd - tableOffset) / static_cast<quint64>(offsetSize)) {
        return false;
    }
    for (quint64 i = 0; i < objects; ++i) {
        const quint64 at = readBigEndian(data + tableOffset + i * offsetSize, offsetSize);
        // Objects lie between the header and the offset table, so this also keeps the marker read
        // inside the buffer.
        if (at < kHeader || at >= tableOffset) {
            return false;
        }
        const unsigned char marker = data[at];
        // The high half of the marker is the kind, and 6 means a UTF-16 string; the low half is
        // its length in units.
        if ((marker >> 4) != 0x6) {
            continue;
        }
        quint64 units = marker & 0x0f;
        quint64 text = at + 1;
        // 15 means that the length follows as an integer object of its own. After 6f, the bytes 10
        // 14 say one length byte with the value 20, and the text starts three bytes after the
        // marker.
        if (units == 0x0f) {
            if (text >= tableOffset || (data[text] >> 4) != 0x1 || (data[text] & 0x0f) > 3) {
                return false;
            }
            const int lengthSize = 1 << (data[text] & 0x0f);
            if (text + 1 + lengthSize > tableOffset) {
                return false;
            }
            units = readBigEndian(data + text + 1, lengthSize);
            text += 1 + lengthSize;
        }
        // The text cannot start past the table here, so the subtraction does not wrap; halving the
        // room avoids overflow from doubling a huge length.
        if (units > (tableOffset - text) / 2) {
            return false;
        }
        for (quint64 u = 0; u < units; ++u) {
            // Both bytes of the same unit must be zero. The letter A is 00 41 and passes, as does
            // 01 00 00 41, whose zeros belong to two different units.
            if (data[text + 2 * u] == 0 && data[text + 2 * u + 1] == 0) {
                return false;
            }
        }
    }
    return true;
}

// Copies a node and what is below it, without taking ownership of the node. An empty result from
// any child is passed straight up, so a caller never gets a list or map with gaps.
std::optional<QVariant> toVariant(plist_t node, int depth) {
    if (node == nullptr || depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // The 64 bits are taken as signed: 2^64 - 1 comes out as -1, and fromVariant turns -1 into
        // the same bits again.
        return QVariant(static_cast<qint64>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        // This pointer leads into the node itself and must not be freed, unlike the copies handed
        // out for keys and data below.
        const char* s = plist_get_string_ptr(node, &length);
        if (s == nullptr || std::memchr(s, 0, length) != nullptr) {
            return std::nullopt;
        }
        return QVariant(QString::fromUtf8(s, static_cast<qsizetype>(length)));
    }
    case PLIST_KEY: {
        char* s = nullptr;
        plist_get_key_val(node, &s);
        QString text = QString::fromUtf8(s != nullptr ? s : "");
        free(s);
        return QVariant(text);
    }
    case PLIST_DATA: {
        char* data = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &data, &length);
        QByteArray bytes(data, static_cast<qsizetype>(length));
        free(data);
        return QVariant(bytes);
    }
    case PLIST_DATE: {
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Widened before multiplying, since seconds times 1000 overflows 32 bits. What is below a
        // millisecond is dropped: 10 s and 2500 us give 10002 ms.
        return QVariant(plistEpoch().addMSecs(static_cast<qint64>(sec) * 1000 + usec / 1000));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            auto item = toVariant(plist_array_get_item(node, i), depth + 1);
            if (!item) {
                return std::nullopt;
            }
            list.append(*item);
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
        // The map sorts by key, so the order of the file is not kept, and a repeated key keeps its
        // later value.
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null key marks the end. Each key is a copy to free, while the value still belongs
            // to the tree.
            if (key == nullptr) {
                break;
            }
            QString k = QString::fromUtf8(key);
            free(key);
            auto item = toVariant(value, depth + 1);
            if (!item) {
                // The iterator is the caller's to free, on this way out as well as after the loop.
                free(it);
                return std::nullopt;
            }
            map.insert(k, *item);
        }
        free(it);
        return QVariant(map);
    }
    default:
        return std::nullopt;
    }
}

// Builds a new tree that the caller must free. Each child passes to its parent when it is added,
// so only the root needs freeing.
plist_t fromVariant(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            plist_dict_set_item(dict, it.key().toUtf8().constData(), fromVariant(it.value()));
        }
        return dict;
    }
    case QMetaType::QVariantList:
    // toList() turns a string list into variants as well, so both kinds share this branch.
    case QMetaType::QStringList: {
        plist_t array = plist_new_array();
        for (const QVariant& item : value.toList()) {
            plist_array_append_item(array, fromVariant(item));
        }
        return array;
    }
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size()));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = plistEpoch().msecsTo(value.toDateTime());
        // Rounds towards the earlier second so that the microseconds are not negative. 1500 ms
        // before the epoch gives -2 s and 500000 us, which toVariant reads back as -1500 ms.
        const qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        const qint64 usec = (ms - sec * 1000) * 1000;
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
    }
    default:
        // Other kinds are written as their text; one with no text form, such as an invalid
        // variant, becomes an empty string.
        return plist_new_string(value.toString().toUtf8().constData());
    }
}

} // namespace

// Leaves error untouched on success, so callers must go by the result and not by the text.
std::optional<QVariant> Plist::parse(const QByteArray& bytes, QString* error) {
    auto fail = [error](const char* why) -> std::optional<QVariant> {
        if (error != nullptr) {
            *error = QString::fromLatin1(why);
        }
        return std::nullopt;
    };
    if (bytes.isEmpty()) {
        return fail("The data is empty.");
    }
    // The library takes lengths as 32-bit numbers, so this limit must stay below 4 GiB for the
    // casts that follow to hold.
    if (bytes.size() > kMaxFileBytes) {
        return fail("The data is too large to be a property list.");
    }
    plist_t root = nullptr;
    if (plist_is_binary(bytes.constData(), static_cast<uint32_t>(bytes.size()))) {
        // Has to come before the library sees the bytes, because an abort inside it could not be
        // caught here.
        if (!binaryObjectsAreReadable(bytes)) {
            return fail(kNotAPlist);
        }
        plist_from_bin(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        // The library's XML reader keeps raw NUL bytes in text, which no XML may hold.
        if (bytes.contains('\0')) {
            return fail(kNotAPlist);
        }
        plist_from_xml(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    }
    // Takes the tree before any check, so each return below frees it; a null root is fine.
    PlistPtr owner(root);
    if (root == nullptr) {
        return fail(kNotAPlist);
    }
    auto value = toVariant(root, 0);
    if (!value) {
        return fail("The data holds a value of an unsupported kind.");
    }
    return value;
}

std::optional<QVariant> Plist::readFile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error != nullptr) {
            *error = QStringLiteral("The file couldn't be opened: %1").arg(file.errorString());
        }
        return std::nullopt;
    }
    // Checked before reading, so an oversized file is not loaded into memory. parse checks again,
    // on the bytes actually read.
    if (file.size() > kMaxFileBytes) {
        if (error != nullptr) {
            *error = QStringLiteral("The file is too large to be a property list.");
        }
        return std::nullopt;
    }
    return parse(file.readAll(), error);
}

QByteArray Plist::toXml(const QVariant& value) {
    PlistPtr root(fromVariant(value));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // Copied first, because the buffer belongs to the library and goes back to it on the next
    // line.
    QByteArray out(xml, static_cast<qsizetype>(length));
    plist_to_xml_free(xml);
    return out;
}

std::optional<QByteArray> Plist::toBinary(const QVariant& value, QString* error) {
    PlistPtr root(fromVariant(value));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    // No buffer means that the library could not write the tree; the root is still freed on
    // return.
    if (bin == nullptr) {
        if (error != nullptr) {
            *error = QStringLiteral("The property list could not be written in the binary format.");
        }
        return std::nullopt;
    }
    QByteArray out(bin, static_cast<qsizetype>(length));
    plist_to_bin_free(bin);
    return out;
}

} // namespace tavmesh::platform
