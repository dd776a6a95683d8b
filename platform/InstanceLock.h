#pragma once

#include "platform/OwnerOnlyFile.h"

#include <QString>
#include <optional>

namespace tavmesh::platform {

// One live process for whatever a file stands for (a profile's folder): a kernel lock (flock) on
// that file, held by this process while the object lives. The kernel lets it go when the process
// ends, however it ends, so a killed holder leaves nothing behind to be guessed about: the file
// stays, the lock does not. The file is owner-only (OwnerOnlyFile, so a link in its place is
// refused) and holds the holder's process id, for the message that names it.
//
// The lock belongs to the open file, not to the process: a second acquire in the same process is
// refused as any other process's is. The descriptor is closed on exec, so a program this one starts
// never holds it.
class InstanceLock {
public:
    enum class State {
        Held,
        // Another open of the file holds it (another process, as a rule).
        InUse,
        // The file could not be opened or locked: error() says why.
        Failed,
    };

    static InstanceLock acquire(const QString& path);

    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) noexcept = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Lets the lock go (closing the file).
    ~InstanceLock() = default;

    State state() const { return state_; }
    bool isHeld() const { return state_ == State::Held; }
    const QString& path() const { return path_; }
    // InUse: the process id the holder wrote into the file; 0 when it could not be read.
    qint64 holder() const { return holder_; }
    const QString& error() const { return error_; }

private:
    explicit InstanceLock(QString path) : path_(std::move(path)) {}

    QString path_;
    State state_ = State::Failed;
    // Open while held.
    std::optional<OwnerOnlyFile> file_;
    qint64 holder_ = 0;
    QString error_;
};

} // namespace tavmesh::platform
