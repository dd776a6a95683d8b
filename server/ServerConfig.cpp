/*
 * Turns key and value text into typed server settings, then checks and converts them for use.
 * readFile cuts a config file into lines and hands each pair to set, which offers the key to
 * setConnectionShare first and then walks its own chain of keys. A later call overwrites an
 * earlier one, so the file has to be read before the flags that override it. Rules that span
 * several keys wait for validate, which belongs after the last set. A failure returns false with a
 * reason through the optional error pointer, and settings taken before it stay changed.
 */
#include "server/ServerConfig.h"

#include "broker/BrokerSenderAddress.h"
#include "platform/OwnerOnlyFile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>

namespace tavmesh::server {

namespace {

void setError(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

// Takes -1 to 65535 and writes the port only on success: "70000" or "http" leaves *port as it was.
bool toPort(const QString& value, int* port) {
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok || number < -1 || number > 65535) {
        return false;
    }
    *port = number;
    return true;
}

// Passwords are taken as they stand: one with white space at either end is refused rather than
// trimmed into another password than the one its owner typed.
bool hasOuterWhiteSpace(const QString& text) {
    // The empty text is ruled out first because front() and back() need at least one character.
    return !text.isEmpty() && (text.front().isSpace() || text.back().isSpace());
}

// A file holding the password that others may read is refused, naming the chmod that mends it.
bool refuseExposedPassword(const char* what, const QString& path, QString* error) {
    const QString exposed =
        platform::OwnerOnlyFile::exposedSecret(path, QLatin1String(what), QStringLiteral("a password"));
    // An empty text means there is nothing to refuse; any other text is the reason, so true tells
    // the caller to stop.
    if (exposed.isEmpty()) {
        return false;
    }
    setError(error, exposed);
    return true;
}

bool readSmallFile(const QString& path, QByteArray* contents) {
    QFile file(path);
    // The size is tested before readAll, so a large file named by mistake is refused without being
    // loaded. Exactly 1 MiB still passes.
    if (!file.open(QIODevice::ReadOnly) || file.size() > ServerConfig::kMaxConfigFileSize) {
        return false;
    }
    *contents = file.readAll();
    return true;
}

} // namespace

bool ServerConfig::validate(QString* error) const {
    // The two sides differ only when exactly one of the pair is given; both or neither pass.
    if (tlsCertificate.isEmpty() != tlsKey.isEmpty()) {
        setError(error,
                 QStringLiteral("tlsCertificate and tlsKey go together: give both for HTTPS, or neither"));
        return false;
    }
    // httpsPortSet tells a port that was asked for from the default: 8443 given without a
    // certificate fails, while the untouched default of 8443 passes and HTTPS stays off. Testing
    // the certificate alone is enough, since the check above has made sure the key matches it.
    if (httpsPortSet && httpsPort >= 0 && tlsCertificate.isEmpty()) {
        setError(error, QStringLiteral("an HTTPS port needs tlsCertificate and tlsKey (tavmesh-server "
                                       "--generate-certificates DIR makes a pair)"));
        return false;
    }
    return true;
}

HttpLimits ServerConfig::httpLimits() const {
    HttpLimits limits;
    limits.maxConnectionsPerAddress = maxConnectionsPerAddress;
    limits.maxConnectionsPerLogin = maxConnectionsPerLogin;
    limits.headerTimeout = std::chrono::seconds(headerTimeoutSeconds);
    limits.maxConnections = maxConnections;
    limits.idleTimeout = std::chrono::seconds(idleTimeoutSeconds);
    limits.requestTimeout = std::chrono::seconds(requestTimeoutSeconds);
    limits.writeTimeout = std::chrono::seconds(writeTimeoutSeconds);
    // The cast comes first so that the whole product is 64-bit: the highest value set allows,
    // 1048576 MiB, is 2^40 bytes, far beyond an int.
    limits.maxHeldBodyBytes = qint64(maxHeldBodyMiB) * 1024 * 1024;
    limits.maxPendingReplyBytes = qint64(maxPendingReplyMiB) * 1024 * 1024;
    return limits;
}

QString ServerConfig::defaultDataDir() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("tavmesh-server"));
}

std::optional<bool> ServerConfig::setConnectionShare(const QString& key, const QString& value, QString* error) {
    struct Setting {
        const char* key;
        int* target;
        int low;
        int high;
    };
    // Built on each call because the targets point into this object. The highest session lifetime,
    // 365 * 86400 = 31536000 seconds, still fits an int.
    const Setting settings[] = {
        {"maxConnectionsPerAddress", &maxConnectionsPerAddress, 1, 10000000},
        {"maxConnectionsPerLogin", &maxConnectionsPerLogin, 0, 10000000},
        {"headerTimeout", &headerTimeoutSeconds, 1, kMaxTimeoutSeconds},
        {"sessionLifetime", &sessionLifetimeSeconds, 1, 365 * kMaxTimeoutSeconds},
    };
    for (const Setting& setting : settings) {
        if (key != QLatin1String(setting.key)) {
            continue;
        }
        bool ok = false;
        const int parsed = value.toInt(&ok);
        // Checked before the assignment, so a refused value leaves the old one in place.
        if (!ok || parsed < setting.low || parsed > setting.high) {
            setError(error, QStringLiteral("bad value for %1").arg(key));
            return false;
        }
        *setting.target = parsed;
        return true;
    }
    // No value, as opposed to false, tells set that the key is not one of these and is still to be
    // looked up.
    return std::nullopt;
}

bool ServerConfig::set(const QString& key, const QString& value, QString* error) {
    // The condition asks whether the optional holds anything, not whether it holds true. A bad
    // "headerTimeout" therefore returns false here with its own reason instead of falling through
    // to "unknown setting".
    if (const std::optional<bool> taken = setConnectionShare(key, value, error)) {
        return *taken;
    }
    // Returns false as well as setting the reason, so that the branches below can use it as their
    // result.
    const auto bad = [&] {
        setError(error, QStringLiteral("bad value for %1").arg(key));
        return false;
    };
    // An empty value does not start with "/" either, so a path cannot be switched off by leaving
    // it blank.
    const auto path = [&](QString* target) {
        if (!value.startsWith(QLatin1Char('/'))) {
            return bad();
        }
        *target = value;
        return true;
    };
    // An integer setting within [low, high].
    const auto number = [&](int* target, int low, int high) {
        bool ok = false;
        const int parsed = value.toInt(&ok);
        if (!ok || parsed < low || parsed > high) {
            return bad();
        }
        *target = parsed;
        return true;
    };
    if (key == QLatin1String("address")) {
        const QStringList list =
            value.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
        if (list.isEmpty()) {
            return bad();
        }
        addresses = list;
        addressesSet = true;
    } else if (key == QLatin1String("maxConnections")) {
        return number(&maxConnections, 1, 10000000);
    } else if (key == QLatin1String("idleTimeout")) {
        return number(&idleTimeoutSeconds, 1, kMaxTimeoutSeconds);
    } else if (key == QLatin1String("requestTimeout")) {
        return number(&requestTimeoutSeconds, 1, kMaxTimeoutSeconds);
    } else if (key == QLatin1String("writeTimeout")) {
        return number(&writeTimeoutSeconds, 1, kMaxTimeoutSeconds);
    } else if (key == QLatin1String("maxHeldBodyMiB")) {
        return number(&maxHeldBodyMiB, 1, 1024 * 1024);
    } else if (key == QLatin1String("maxPendingReplyMiB")) {
        return number(&maxPendingReplyMiB, 1, 1024 * 1024);
    } else if (key == QLatin1String("maxRepositoryMiB")) {
        return number(&maxRepositoryMiB, 1, 1024 * 1024);
    } else if (key == QLatin1String("discoveryThreads")) {
        return number(&discoveryThreads, 1, kMaxThreads);
    } else if (key == QLatin1String("httpPort")) {
        return toPort(value, &httpPort) || bad();
    } else if (key == QLatin1String("httpsPort")) {
        // -1 counts as given too, but validate asks for a certificate only when the port is 0 or
        // more.
        httpsPortSet = true;
        return toPort(value, &httpsPort) || bad();
    } else if (key == QLatin1String("tlsCertificate")) {
        // Not checked against tlsKey here, because the keys come one at a time and in either
        // order.
        tlsCertificate = value;
    } else if (key == QLatin1String("tlsKey")) {
        tlsKey = value;
    } else if (key == QLatin1String("threads")) {
        return number(&threads, 1, kMaxThreads);
    } else if (key == QLatin1String("repositoryPath")) {
        return path(&repositoryPath);
    } else if (key == QLatin1String("proxyPath")) {
        return path(&proxyPath);
    } else if (key == QLatin1String("brokerPath")) {
        return path(&brokerPath);
    } else if (key == QLatin1String("probePath")) {
        return path(&probePath);
    } else if (key == QLatin1String("login")) {
        login = value;
    } else if (key == QLatin1String("password")) {
        // Shares its field with passwordFile, so whichever of the two keys is set last wins.
        password = value;
    } else if (key == QLatin1String("passwordFile")) {
        QByteArray contents;
        if (!readSmallFile(value, &contents)) {
            setError(error, QStringLiteral("cannot read the password file %1").arg(value));
            return false;
        }
        // Nothing of the contents reaches the password until this check has passed.
        if (refuseExposedPassword("the password file", value, error)) {
            return false;
        }
        // Only the first line counts. A "\r" left by a CRLF line end is removed before the white
        // space test, which would otherwise refuse the file for it.
        QString line = QString::fromUtf8(contents).section(QLatin1Char('\n'), 0, 0);
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        if (hasOuterWhiteSpace(line)) {
            setError(error,
                     QStringLiteral("the password in %1 begins or ends with white space, which passwords "
                                    "are not trimmed of: remove it")
                         .arg(value));
            return false;
        }
        password = line;
    } else if (key == QLatin1String("dataDir")) {
        dataDir = value;
    } else if (key == QLatin1String("userCertificates")) {
        userCertificates = value;
    } else if (key == QLatin1String("logLevel")) {
        // The comparison is exact, so "info" is refused where "INFO" is taken.
        if (!std::any_of(std::begin(kLevelNames), std::end(kLevelNames),
                         [&](const char* name) { return value == QLatin1String(name); })) {
            setError(
                error,
                QStringLiteral("%1 is not a log level: TRACE, DEBUG, INFO, WARN, ERROR or FATAL").arg(value));
            return false;
        }
        logLevel = value;
    } else if (key == QLatin1String(BrokerSenderAddress::kSettingKey)) {
        if (!BrokerSenderAddress::isValid(value)) {
            return bad();
        }
        brokerSenderAddress = value;
    } else {
        setError(error, QStringLiteral("unknown setting %1").arg(key));
        return false;
    }
    return true;
}

bool ServerConfig::readFile(const QString& path, QString* error) {
    QByteArray contents;
    if (!readSmallFile(path, &contents)) {
        setError(error, QStringLiteral("cannot read the config file %1").arg(path));
        return false;
    }
    int lineNumber = 0;
    bool holdsPassword = false;
    // Empty parts are kept by the split, so blank and comment lines are counted and the number in
    // an error matches the line in the file.
    for (QString rawLine : QString::fromUtf8(contents).split(QLatin1Char('\n'))) {
        ++lineNumber;
        if (rawLine.endsWith(QLatin1Char('\r'))) {
            rawLine.chop(1);
        }
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        // The first "=" divides the line, so a value may contain more of them: "login = a=b" gives
        // "a=b".
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        const QString key = equals > 0 ? line.left(equals).trimmed() : QString();
        QString reason;
        // A line such as "= x" has no key and fails like one without "=". The password's end is
        // tested on rawLine because line has already lost its outer white space.
        if (equals <= 0) {
            reason = QStringLiteral("expected key = value");
        } else if (key == QLatin1String("password") && rawLine.back().isSpace()) {
            reason = QStringLiteral("the password ends with white space, which passwords are not trimmed of: "
                                    "remove it");
        } else if (set(key, line.mid(equals + 1).trimmed(), &reason)) {
            // Stays true once a password was taken. A passwordFile line does not raise it, as set
            // has already checked that other file.
            holdsPassword = holdsPassword || key == QLatin1String("password");
            continue;
        }
        setError(error, QStringLiteral("%1 line %2: %3").arg(path).arg(lineNumber).arg(reason));
        return false;
    }
    // Only a config file that holds a password itself must be closed to others, which is known
    // once all lines are read.
    return !(holdsPassword && refuseExposedPassword("the config file", path, error));
}

} // namespace tavmesh::server
