#include "server/ServerConfig.h"

#include "broker/BrokerSenderAddress.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace tavmesh::server {

namespace {

void setError(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

bool toPort(const QString& value, int* port) {
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok || number < -1 || number > 65535) {
        return false;
    }
    *port = number;
    return true;
}

bool readSmallFile(const QString& path, QByteArray* contents) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > ServerConfig::kMaxConfigFileSize) {
        return false;
    }
    *contents = file.readAll();
    return true;
}

} // namespace

QString ServerConfig::defaultDataDir() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("tavmesh-server"));
}

bool ServerConfig::set(const QString& key, const QString& value, QString* error) {
    const auto bad = [&] {
        setError(error, QStringLiteral("bad value for %1").arg(key));
        return false;
    };
    const auto path = [&](QString* target) {
        if (!value.startsWith(QLatin1Char('/'))) {
            return bad();
        }
        *target = value;
        return true;
    };
    if (key == QLatin1String("address")) {
        address = value;
    } else if (key == QLatin1String("httpPort")) {
        return toPort(value, &httpPort) || bad();
    } else if (key == QLatin1String("httpsPort")) {
        return toPort(value, &httpsPort) || bad();
    } else if (key == QLatin1String("tlsCertificate")) {
        tlsCertificate = value;
    } else if (key == QLatin1String("tlsKey")) {
        tlsKey = value;
    } else if (key == QLatin1String("threads")) {
        bool ok = false;
        threads = value.toInt(&ok);
        return (ok && threads >= 1 && threads <= kMaxThreads) || bad();
    } else if (key == QLatin1String("repositoryPath")) {
        return path(&repositoryPath);
    } else if (key == QLatin1String("proxyPath")) {
        return path(&proxyPath);
    } else if (key == QLatin1String("brokerPath")) {
        return path(&brokerPath);
    } else if (key == QLatin1String("login")) {
        login = value;
    } else if (key == QLatin1String("password")) {
        password = value;
    } else if (key == QLatin1String("passwordFile")) {
        QByteArray contents;
        if (!readSmallFile(value, &contents)) {
            setError(error, QStringLiteral("cannot read the password file %1").arg(value));
            return false;
        }
        password = QString::fromUtf8(contents).section(QLatin1Char('\n'), 0, 0).remove(QLatin1Char('\r'));
    } else if (key == QLatin1String("dataDir")) {
        dataDir = value;
    } else if (key == QLatin1String("userCertificates")) {
        userCertificates = value;
    } else if (key == QLatin1String("logLevel")) {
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
    for (const QString& rawLine : QString::fromUtf8(contents).split(QLatin1Char('\n'))) {
        ++lineNumber;
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        QString reason;
        if (equals <= 0) {
            reason = QStringLiteral("expected key = value");
        } else if (set(line.left(equals).trimmed(), line.mid(equals + 1).trimmed(), &reason)) {
            continue;
        }
        setError(error, QStringLiteral("%1 line %2: %3").arg(path).arg(lineNumber).arg(reason));
        return false;
    }
    return true;
}

} // namespace tavmesh::server
