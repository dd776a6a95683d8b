/*
 * Answers whether a user has a certificate from memory while the folder looks unchanged, and reads
 * the store otherwise. Both questions take the folder's stamp and the time before they read, then
 * pass the result to keep(), so a change made during the read shows as a different stamp at the
 * next question. Only hasCertificate() moves the kept stamp on and empties the table for it;
 * certificateFor() just adds answers to the state already kept.
 */
#include "server/login/CachedCertificateStore.h"

#include "server/store/PemFolderCertificateStore.h"

#include <QFile>
#include <sys/stat.h>

namespace tavmesh::server {

CachedCertificateStore::CachedCertificateStore(std::shared_ptr<const UserCertificateStore> store, QString folder,
                                               Now now)
    : store_(std::move(store)), folder_(std::move(folder)), now_(std::move(now)) {}

std::shared_ptr<CachedCertificateStore> CachedCertificateStore::forFolder(const QString& folder) {
    if (folder.isEmpty()) {
        return nullptr;
    }
    return std::make_shared<CachedCertificateStore>(std::make_shared<PemFolderCertificateStore>(folder), folder);
}

CachedCertificateStore::Stamp CachedCertificateStore::stampNow() const {
    Stamp stamp;
    struct stat info {};
    if (!folder_.isEmpty() && ::stat(QFile::encodeName(folder_).constData(), &info) == 0) {
        stamp.present = true;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        // The change time also moves when a file tool sets the modification time back.
        stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    }
    return stamp;
}

platform::X509Ptr CachedCertificateStore::certificateFor(const QString& userName) const {
    const Stamp stamp = stampNow();
    const Clock::time_point at = now_();
    platform::X509Ptr certificate = store_ ? store_->certificateFor(userName) : platform::X509Ptr();
    keep(userName, certificate != nullptr, stamp, at);
    return certificate;
}

bool CachedCertificateStore::hasCertificate(const QString& userName) const {
    const Stamp stamp = stampNow();
    const Clock::time_point at = now_();
    {
        std::lock_guard lock(mutex_);
        if (stamp != stamp_) {
            answers_.clear();
            stamp_ = stamp;
        }
        const auto kept = answers_.constFind(userName);
        // An answer read at 0 ms serves until 1999 ms and is read again at 2000. A kept "no"
        // counts as well, so unknown names do not cost a read each time.
        if (kept != answers_.constEnd() && at - kept->at < kAnswerLifetime) {
            return kept->present;
        }
    }
    const bool present = store_ && store_->certificateFor(userName) != nullptr;
    keep(userName, present, stamp, at);
    return present;
}

void CachedCertificateStore::keep(const QString& userName, bool present, const Stamp& stamp,
                                  Clock::time_point at) const {
    std::lock_guard lock(mutex_);
    if (stamp != stamp_) {
        // Read under another state of the folder than the one now kept: not worth keeping.
        return;
    }
    // A name already in the table is overwritten without growth, so only a new one can empty a
    // full table.
    if (answers_.size() >= kMaxAnswers && !answers_.contains(userName)) {
        answers_.clear();
    }
    answers_.insert(userName, Answer{present, at});
}

} // namespace tavmesh::server
