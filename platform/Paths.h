#pragma once

#include <QString>

namespace tavmesh::platform {

// The folders the system reads and writes. Every path the middleware writes is built from these.
// Defaults follow the XDG locations; environment variables and tests override them.
class Paths {
public:
    enum class Kind { ApplicationSupport, Documents, Resources, Program };

    // $TAVMESH_APP_SUPPORT_DIR, else $XDG_DATA_HOME, else ~/.local/share.
    static QString applicationSupportDir();
    // "Tavmesh/AppData" under the application-support folder.
    static QString appDataRoot();
    // $TAVMESH_DOCUMENTS_DIR, else $XDG_DOCUMENTS_DIR, else ~/Documents.
    static QString documentsDir();
    // $TAVMESH_RESOURCES_DIR, else "resources" beside the program, else the source tree's "resources".
    static QString resourcesDir();
    // The folder of the running program.
    static QString programDir();

    // "<resources>/<name>.<type>" when that file exists, else a null text.
    static QString resourcePath(const QString& name, const QString& type);

    // Replaces one folder for the rest of the process (tests); a null text removes the override.
    static void setOverride(Kind kind, const QString& dir);
};

} // namespace tavmesh::platform
