#pragma once

#include <QByteArray>
#include <QString>
#include <utility>

namespace tavmesh::platform {

// A file that only its owner may read and write (mode 0600): databases, keys, secrets. Opened so
// that nothing else can stand in its place: a symbolic link is refused (never followed), and so is
// whatever was opened if it is not a regular file of this user (a folder, a pipe, another user's
// file). A file of ours that others could read or write is made owner-only on the open descriptor
// and logged: its content is kept, since refusing would cost its owner their data without undoing
// what others may have read, and the line says it may have been.
//
// The descriptor is closed when the object goes. Every failure is answered, with error() telling
// why and errorNumber() the errno behind it.
class OwnerOnlyFile {
public:
    // The reason given for a link in the file's place (%1 the path).
    static constexpr const char* kLinkRefused = "%1 is a symbolic link: refused";
    enum class Mode {
        OpenOrCreate, // read and written; made empty when absent
        CreateNew,    // read and written; refused with EEXIST when anything is there already
        Replace,      // read and written; made when absent, emptied when present
        ReadExisting, // read only; refused with ENOENT when absent
    };

    static OwnerOnlyFile open(const QString& path, Mode mode);

    // Writes contents as the whole file (Replace), synced to the disk; whether all of it was.
    static bool write(const QString& path, const QByteArray& contents, QString* error = nullptr);
    // Writes contents to a new owner-only file beside path, synced, which then takes path's place
    // at once: a reader sees the old file or the new one whole, never a part. A link in path's
    // place is refused and left as it is.
    static bool save(const QString& path, const QByteArray& contents, QString* error = nullptr);
    enum class Parents {
        Make,      // the folders above that are missing are made too; a folder there already is kept
        MustExist, // only the folder itself is made: refused (errno EEXIST) when anything is there
    };
    // Makes the folder, and with Parents::Make any folders above it that are missing, each mode
    // 0700 whatever the umask; a folder already there keeps the mode its owner gave it (a link to a
    // folder is followed, as the owner's choice). Whether the folder is there; errno tells why not.
    static bool makeFolder(const QString& path, QString* error = nullptr, Parents parents = Parents::Make);

    // The reason a file that can hold a secret (`what` names the file, `secret` what it holds) is
    // refused when others than its owner may read or write it, naming the file and the chmod that
    // mends it; empty when only its owner may, or when it cannot be looked at (its read says why).
    static QString exposedSecret(const QString& path, const QString& what, const QString& secret);

    // The absolute path with every link in the folders above the file resolved and the file's own
    // name last, as given; the path as given, made absolute, when its folder does not exist. For an
    // opener that refuses a link anywhere in the path (SQLite's NOFOLLOW): a link to a folder is its
    // owner's own choice, only the file itself standing as a link is refused.
    static QString inRealFolder(const QString& path);

    OwnerOnlyFile(OwnerOnlyFile&& other) noexcept;
    OwnerOnlyFile& operator=(OwnerOnlyFile&& other) noexcept;
    OwnerOnlyFile(const OwnerOnlyFile&) = delete;
    OwnerOnlyFile& operator=(const OwnerOnlyFile&) = delete;
    ~OwnerOnlyFile();

    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    // Whether this open made the file.
    bool created() const { return created_; }
    // Its size when it was opened, before Replace emptied it.
    qint64 sizeAtOpen() const { return sizeAtOpen_; }

    // The whole of bytes, from the current position; whether it was all written.
    bool write(const QByteArray& bytes);
    // At most maxBytes from the current position; null on a failure.
    QByteArray read(qint64 maxBytes);
    // Flushes what was written to the disk.
    bool sync();
    // Closes the descriptor; whether the last writes were accepted.
    bool close();

    const QString& error() const { return error_; }
    int errorNumber() const { return errno_; }

private:
    explicit OwnerOnlyFile(QString path) : path_(std::move(path)) {}

    // Opens without creating or following a link.
    bool openExisting(int access);
    // What was opened is a regular file of this user, made owner-only if it was not.
    bool checkOpened();
    bool fail(const QString& text, int number);

    QString path_;
    int fd_ = -1;
    bool created_ = false;
    qint64 sizeAtOpen_ = 0;
    QString error_;
    int errno_ = 0;
};

} // namespace tavmesh::platform
