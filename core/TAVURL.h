#pragma once

#include <QString>
#include <memory>

namespace tavmesh {

// The address of a middleware endpoint: "tavurl://" terminal ":" user "/" application "/" service "/" path.
// An address only exists in a valid state and never changes once made, so it may be shared between
// threads freely. Two addresses are the same when their description() texts are equal.
class TAVURL {
public:
    // Nothing when the text does not parse or is not a valid address.
    static std::shared_ptr<TAVURL> create(const QString& text);
    // Note the order: user before terminal; the text built has the terminal first. Nothing when an
    // argument is absent or the result is not valid.
    static std::shared_ptr<TAVURL> create(const QString& protocol, const QString& userId,
                                          const QString& terminalId, const QString& appId,
                                          const QString& service, const QString& path);

    // Non-empty and made only of the allowed characters (ASCII letters, digits and "-_@.*/+=").
    static bool checkValue(const QString& text);
    // Non-empty; ASCII letters, digits and ".".
    static bool checkValidDomainName(const QString& text);
    // Non-empty; ASCII letters, digits, "-", "." and "_".
    static bool checkValidUserName(const QString& text);
    // A user name, one "@", and a domain name.
    static bool checkEmail(const QString& text);

    bool isValidTavurl() const;
    QString description() const;
    // A distinct address with the same fields.
    std::shared_ptr<TAVURL> copy() const;

    const QString& appid() const { return appid_; }
    const QString& protocol() const { return protocol_; }
    const QString& service() const { return service_; }
    const QString& path() const { return path_; }
    const QString& termid() const { return termid_; }
    const QString& userid() const { return userid_; }

private:
    TAVURL() = default;
    bool fromString(const QString& text);

    QString appid_;
    QString service_;
    QString protocol_;
    QString path_;
    QString termid_;
    QString userid_;
};

} // namespace tavmesh
