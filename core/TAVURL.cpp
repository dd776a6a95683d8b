/*
 * Parses, checks and rebuilds endpoint addresses. Both create overloads end in fromString, which
 * cuts the text from left to right and then runs isValidTavurl; the overload that takes parts
 * joins them into a text first, so parts and text obey the same rules. A failed parse may leave
 * some fields filled, but create drops that object and returns null, so a caller only gets a
 * complete address.
 */
#include "core/TAVURL.h"

namespace tavmesh {

namespace {

constexpr QStringView kProtocol = u"tavurl";
constexpr QStringView kSchemeDelimiter = u"://";
constexpr QStringView kAnyUser = u"*";
constexpr QStringView kAllowedSpecials = u"-_@.*/+=";
constexpr QStringView kUserNameSpecials = u"-._";

bool isAsciiAlnum(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

template <typename Pred> bool nonEmptyAndAll(QStringView text, Pred pred) {
    if (text.isEmpty()) {
        return false;
    }
    for (QChar c : text) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}

bool allowedChar(QChar c) {
    return isAsciiAlnum(c) || kAllowedSpecials.contains(c);
}

bool userNameChar(QChar c) {
    return isAsciiAlnum(c) || kUserNameSpecials.contains(c);
}

bool domainNameChar(QChar c) {
    return isAsciiAlnum(c) || c == u'.';
}

// Cuts the text before the first delimiter out of rest; false when there is no delimiter.
bool takeUntil(QStringView& rest, QStringView delimiter, QString& field) {
    const qsizetype at = rest.indexOf(delimiter);
    if (at < 0) {
        return false;
    }
    field = rest.first(at).toString();
    rest = rest.sliced(at + delimiter.size());
    return true;
}

// protocol "://" terminal ":" user "/" application "/" service "/" path
QString joinAddress(const QString& protocol, const QString& terminal, const QString& user, const QString& app,
                    const QString& service, const QString& path) {
    QString out;
    // The 7 counts the fixed punctuation: three characters of "://", one ":" and three "/".
    out.reserve(protocol.size() + terminal.size() + user.size() + app.size() + service.size() + path.size() +
                7);
    out.append(protocol).append(kSchemeDelimiter).append(terminal).append(u':').append(user).append(u'/');
    out.append(app).append(u'/').append(service).append(u'/').append(path);
    return out;
}

} // namespace

std::shared_ptr<TAVURL> TAVURL::create(const QString& text) {
    std::shared_ptr<TAVURL> url(new TAVURL);
    if (!url->fromString(text)) {
        return nullptr;
    }
    return url;
}

std::shared_ptr<TAVURL> TAVURL::create(const QString& protocol, const QString& userId,
                                       const QString& terminalId, const QString& appId,
                                       const QString& service, const QString& path) {
    // Only null counts as absent. An empty text goes on to the parse, which refuses it for every
    // part but the path.
    if (protocol.isNull() || userId.isNull() || terminalId.isNull() || appId.isNull() || service.isNull() ||
        path.isNull()) {
        return nullptr;
    }
    return create(joinAddress(protocol, terminalId, userId, appId, service, path));
}

bool TAVURL::fromString(const QString& text) {
    QStringView rest(text);
    if (!takeUntil(rest, kSchemeDelimiter, protocol_)) {
        return false;
    }
    if (protocol_ != kProtocol) {
        protocol_.clear();
        return false;
    }
    // Each id is cut at the first delimiter after it, so the terminal id may hold "/" and "@" but
    // the user, application and service ids never hold "/".
    struct Step {
        QChar delimiter;
        QString* field;
    };
    const Step steps[] = {{u':', &termid_}, {u'/', &userid_}, {u'/', &appid_}, {u'/', &service_}};
    for (const Step& step : steps) {
        const QChar delimiter = step.delimiter;
        if (!takeUntil(rest, QStringView(&delimiter, 1), *step.field)) {
            return false;
        }
        if (!checkValue(*step.field)) {
            step.field->clear();
            return false;
        }
    }
    path_ = rest.toString();
    // The loop tests characters only; the path, and the form of the user id, are first checked
    // here.
    return isValidTavurl();
}

bool TAVURL::checkValue(const QString& text) {
    return nonEmptyAndAll(text, allowedChar);
}

bool TAVURL::checkValidDomainName(const QString& text) {
    return nonEmptyAndAll(text, domainNameChar);
}

bool TAVURL::checkValidUserName(const QString& text) {
    return nonEmptyAndAll(text, userNameChar);
}

bool TAVURL::checkEmail(const QString& text) {
    // Cutting at the first "@" leaves a second one in the domain part, where domainNameChar
    // refuses it: "a@b@c" fails on "b@c".
    const qsizetype at = text.indexOf(u'@');
    if (at < 0) {
        return false;
    }
    return checkValidUserName(text.first(at)) && checkValidDomainName(text.sliced(at + 1));
}

bool TAVURL::isValidTavurl() const {
    return protocol_ == kProtocol && checkValue(userid_) && checkValue(termid_) && checkValue(appid_) &&
           checkValue(service_) && (path_.isEmpty() || checkValue(path_)) &&
           (userid_ == kAnyUser || checkEmail(userid_));
}

QString TAVURL::description() const {
    return joinAddress(protocol_, termid_, userid_, appid_, service_, path_);
}

std::shared_ptr<TAVURL> TAVURL::copy() const {
    // No field of a valid address holds the delimiter that ends it, so joining and parsing again
    // gives equal fields.
    return create(protocol_, userid_, termid_, appid_, service_, path_);
}

} // namespace tavmesh
