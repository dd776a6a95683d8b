#pragma once

#include "server/ServerConfig.h"

#include <QStringList>

namespace tavmesh::server {

// The program's flags: a config file, then flags that override its keys.
class ServerCommandLine {
public:
    enum class Action { Serve, GenerateCertificates, ShowHelp, Fail };
    struct Result {
        Action action = Action::Fail;
        ServerConfig config;
        QString certificateFolder;
        // --force: an existing root may be replaced.
        bool replaceCertificates = false;
        QString message; // the help text, or the reason of a failure
    };

    static Result parse(const QStringList& arguments);
    static QString helpText();
};

} // namespace tavmesh::server
