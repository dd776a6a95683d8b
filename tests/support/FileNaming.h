/*
 * Shares name registrations between processes by way of files, with no lock and no state in memory
 * but the folder's path. The file name is computed from the address alone, so a process that uses
 * the same folder finds what another one wrote. Registering writes the file, unregistering deletes
 * it and resolving reads it afresh, which is why the time-out and cache flag play no part.
 */
#pragma once

#include "discovery/NamingInterface.h"
#include "discovery/ResolvInfo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <optional>

namespace tavmesh::test {

// A naming service that several processes share through one folder: each registration is a small
// JSON file named after its address, written whole (a reader never sees half of one). For tests that
// run endpoints in separate processes without a repository.
class FileNaming : public NamingInterface {
public:
    // Creates missing parent folders too, and an existing folder is no error, so several processes
    // can start on the same one.
    explicit FileNaming(const QString& folder) : folder_(folder) { QDir().mkpath(folder); }

    void setRemoteRepository(const QString&) override {}
    bool registerDestinationSingleWithTAVRUL(const std::shared_ptr<TAVURL>& url, const std::optional<QStringList>& addresses,
                                             int port, const QString& proxyAddress, int) override {
        return registerMappingLoopWithTAVURL(url, addresses, port, proxyAddress);
    }
    bool registerMappingLoopWithTAVURL(const std::shared_ptr<TAVURL>& url, const std::optional<QStringList>& addresses,
                                       int port, const QString& proxyAddress) override {
        // An empty address list is accepted; only an absent one is refused.
        if (!url || !addresses) {
            return false;
        }
        QJsonObject entry{{QStringLiteral("tavurl"), url->description()},
                          {QStringLiteral("ips"), QJsonArray::fromStringList(*addresses)},
                          {QStringLiteral("port"), port},
                          {QStringLiteral("proxy"), proxyAddress}};
        // QSaveFile writes to a temporary file and renames it over the target in commit(), which
        // replaces an earlier registration in one step. If opening or writing fails, commit() is
        // not reached and the old file stays.
        QSaveFile file(pathOf(url->description()));
        return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(entry).toJson()) > 0 && file.commit();
    }
    bool unregisterDestination(const std::shared_ptr<TAVURL>& url) override {
        // False for a null address and also when no file was there to delete.
        return url && QFile::remove(pathOf(url->description()));
    }
    ResolvInfoList solveDestination(const std::shared_ptr<TAVURL>& url, int timeout, bool useCache) override {
        return solveDestinations({url}, timeout, useCache);
    }
    ResolvInfoList solveDestinations(const QList<std::shared_ptr<TAVURL>>& urls, int, bool) override {
        ResolvInfoList answer;
        for (const auto& url : urls) {
            QFile file(url ? pathOf(url->description()) : QString());
            // A file that cannot be opened counts as not registered and is skipped, so the answer
            // may hold fewer entries than were asked for.
            if (!url || !file.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QJsonObject entry = QJsonDocument::fromJson(file.readAll()).object();
            auto info = std::make_shared<ResolvInfo>();
            info->setTavurlStr(entry.value(QStringLiteral("tavurl")).toString());
            QStringList ips;
            for (const auto& ip : entry.value(QStringLiteral("ips")).toArray()) {
                ips.append(ip.toString());
            }
            info->setIpAdresses(ips);
            info->setPort(entry.value(QStringLiteral("port")).toInt());
            info->setProxyAddress(entry.value(QStringLiteral("proxy")).toString());
            answer.append(info);
        }
        return answer;
    }

private:
    // The hash turns any address into 40 hexadecimal digits, so slashes and colons in it cannot
    // end up in the file name.
    QString pathOf(const QString& address) const {
        return QDir(folder_).filePath(
            QString::fromLatin1(QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha1).toHex()) +
            QStringLiteral(".json"));
    }

    QString folder_;
};

} // namespace tavmesh::test
