/*
 * Finds the device id of a profile folder, or makes a new UUID when the folder has no valid one or
 * the one it has belongs elsewhere. The saved home line is compared with the digest worked out
 * now: an equal or absent line keeps the id, a different one leads to a new id. Failing to save a
 * new id is an error for the caller, while failing to save the home line is only logged.
 */
#include "app/model/KeptDeviceID.h"

#include "platform/OwnerOnlyFile.h"
#include "platform/log/LogSink.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSysInfo>
#include <QUuid>

namespace sondrel {

namespace {

using tavmesh::platform::LogSink;
using tavmesh::platform::OwnerOnlyFile;

// Either file holds one line.
constexpr qint64 kMaxFileSize = 256;

QString pathIn(const QString& folder, const char* name) {
    return folder + QLatin1Char('/') + QLatin1String(name);
}

// The first line of the file, trimmed; a null text when it cannot be read.
QString readLine(const QString& path) {
    OwnerOnlyFile file = OwnerOnlyFile::open(path, OwnerOnlyFile::Mode::ReadExisting);
    if (!file.isOpen()) {
        return {};
    }
    const QByteArray bytes = file.read(kMaxFileSize);
    return bytes.isNull() ? QString() : QString::fromUtf8(bytes).section(QLatin1Char('\n'), 0, 0).trimmed();
}

bool keepHome(const QString& folder, const QString& home) {
    QString error;
    if (!OwnerOnlyFile::save(pathIn(folder, KeptDeviceID::kHomeFile), home.toLatin1() + '\n', &error)) {
        LogSink::write(QString::fromLatin1(KeptDeviceID::kHomeNotKept).arg(error));
        return false;
    }
    return true;
}

} // namespace

QString KeptDeviceID::homeOf(const QString& folder) {
    QByteArray machine = QSysInfo::machineUniqueId();
    if (machine.isEmpty()) {
        machine = QSysInfo::machineHostName().toUtf8();
    }
    const QString real = QDir(folder).canonicalPath();
    QCryptographicHash digest(QCryptographicHash::Sha256);
    digest.addData(machine);
    // The separator keeps the two parts distinct: without it, "ab" with "c" would give the same
    // digest as "a" with "bc".
    digest.addData(QByteArrayView("\n", 1));
    // The canonical path resolves links, so a folder reached by two routes has one home. It is
    // empty for a folder that does not exist, hence the absolute path instead.
    digest.addData((real.isEmpty() ? QDir(folder).absolutePath() : real).toUtf8());
    return QString::fromLatin1(digest.result().toHex());
}

QString KeptDeviceID::readOrMake(const QString& folder, QString* error) {
    const QString home = homeOf(folder);
    const QString kept = readLine(pathIn(folder, kFile));
    // Text that is no UUID counts as no id and is replaced below.
    if (!kept.isEmpty() && !QUuid::fromString(kept).isNull()) {
        const QString keptHome = readLine(pathIn(folder, kHomeFile));
        if (keptHome == home) {
            return kept;
        }
        if (keptHome.isEmpty()) {
            keepHome(folder, home);
            return kept;
        }
        LogSink::write(QLatin1String(kCopiedLine));
    }
    const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString path = pathIn(folder, kFile);
    if (!OwnerOnlyFile::save(path, made.toUtf8() + '\n')) {
        if (error) {
            *error = QString::fromLatin1(kCannotKeep).arg(path);
        }
        return {};
    }
    keepHome(folder, home);
    return made;
}

} // namespace sondrel
