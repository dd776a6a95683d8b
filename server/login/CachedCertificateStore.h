#pragma once

#include "server/store/UserCertificateStore.h"

#include <QHash>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace tavmesh::server {

// The server's one view of who has a personal login: the folder of user certificates, whose
// answers to "has this user a certificate" are kept, so that the checks made at every request (a
// certificate login's session, an address naming a person) do not read and parse a file each
// time. Kept answers end when the folder changes (its modification time: a certificate added,
// removed or renamed), looked at once per question with one stat, and in any case after
// kAnswerLifetime (a file changed in place, a change within the clock's granularity). A
// certificate asked for itself, as a login does, is read from the folder each time.
//
// Any thread. Locks: its mutex, a leaf, never held while the folder is read.
class CachedCertificateStore : public UserCertificateStore {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::chrono::milliseconds kAnswerLifetime{2000};
    // Users whose answers are kept; a full table is emptied (every name may come from a client).
    static constexpr qsizetype kMaxAnswers = 10000;

    // folder: the store's folder, whose changes end the kept answers; empty: only their lifetime does.
    CachedCertificateStore(std::shared_ptr<const UserCertificateStore> store, QString folder, Now now = Clock::now);
    // The folder's store (PemFolderCertificateStore) with kept answers; null for no folder.
    static std::shared_ptr<CachedCertificateStore> forFolder(const QString& folder);

    platform::X509Ptr certificateFor(const QString& userName) const override;
    bool hasCertificate(const QString& userName) const override;

private:
    // What the folder's entry says of its contents' last change; equal stamps, the same contents.
    struct Stamp {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Answer {
        bool present;
        Clock::time_point at;
    };
    Stamp stampNow() const;
    // Keeps the answer under the stamp it was read under, unless the folder changed meanwhile.
    void keep(const QString& userName, bool present, const Stamp& stamp, Clock::time_point at) const;

    const std::shared_ptr<const UserCertificateStore> store_;
    const QString folder_;
    const Now now_;
    mutable std::mutex mutex_;
    mutable Stamp stamp_;
    mutable QHash<QString, Answer> answers_;
};

} // namespace tavmesh::server
