/*
 * Turns the profile folder and the environment into the options with which LogSink opens the
 * program's log.
 */
#include "app/model/ApplicationLog.h"

#include "platform/OwnerOnlyFile.h"
#include "platform/log/JournalSocket.h"
#include "platform/log/LogSink.h"


namespace sondrel {

using tavmesh::platform::LogSink;

bool ApplicationLog::open(const QString& folder, bool verbose) {
    LogSink::Options options;
    options.filePath = folder.isNull() ? QString() : filePath(folder);
    // A variable that is set but empty is passed on as it is; only an unset one gives the default
    // path.
    options.journalSocket = qEnvironmentVariableIsSet(kJournalSocketVariable)
                                ? qEnvironmentVariable(kJournalSocketVariable)
                                : QLatin1String(tavmesh::platform::JournalSocket::kDefaultPath);
    options.identifier = QLatin1String(kIdentifier);
    options.verbose = verbose;
    QString error;
    // The folder has to exist before the log file can be created in it.
    if (!folder.isNull()) {
        tavmesh::platform::OwnerOnlyFile::makeFolder(folder);
    }
    if (!LogSink::openPlatformLog(options, &error)) {
        LogSink::write(QString::fromLatin1(kUnwritableLine).arg(options.filePath, error));
        return false;
    }
    return true;
}

} // namespace sondrel
