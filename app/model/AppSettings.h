#pragma once

// Public surface of the application's settings file; the implementation keeps these declarations.

#include <QString>
#include <optional>

namespace sondrel {

// The application's own settings, read at run time from "sondrel.plist" (beside the program, else
// in the resources folder, like "tavmesh.plist"). The file must be readable by its owner only; its
// secrets are never logged. With RepositoryLogin and RepositoryPassword, every person signs in
// with that one shared login; with neither, each person signs in as themself (PersonalLogin).
struct AppSettings {
    static constexpr const char* kFileName = "sondrel.plist";
    static constexpr const char* kRepositoryLoginKey = "RepositoryLogin";       // an e-mail address
    static constexpr const char* kRepositoryPasswordKey = "RepositoryPassword";
    static constexpr const char* kMailDomainKey = "MailDomain";                 // letters, digits and "."
    static constexpr const char* kProbeURLKey = "ConnectivityProbeURL";         // fetched by the sign-in

    QString repositoryLogin;    // null in the per-person form
    QString repositoryPassword; // null in the per-person form
    QString mailDomain;
    QString probeURL;

    // True when every person signs in with the shared RepositoryLogin.
    bool sharedLogin() const { return !repositoryLogin.isNull(); }

    // The settings of this process (loaded once); nothing, with a clear reason in *error, when the
    // file is missing, readable by others, or a value is missing or malformed.
    static std::optional<AppSettings> load(QString* error = nullptr);
    // Forgets what load read, so the next load reads the file again (tests that move the folders).
    static void forgetLoaded();
    // Reads one file (tests, and load above).
    static std::optional<AppSettings> loadFrom(const QString& path, QString* error = nullptr);
};

} // namespace sondrel
