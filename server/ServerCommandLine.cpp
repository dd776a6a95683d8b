/*
 * Turns the command line into a Result that names an action and carries a message or the settings
 * for it. Four options are declared by hand, and the rest come from a table that maps each flag to
 * a config key. Help and certificate generation return early. Otherwise the config file is read,
 * the flags are laid over it, and the outcome is validated before the action becomes Serve. On
 * failure the message is set and the action keeps its starting value.
 */
#include "server/ServerCommandLine.h"

#include <QCommandLineParser>

namespace tavmesh::server {

namespace {

// One row ties a command line flag to a config key. The two loops in parse declare and apply the
// rows, so a new setting needs no further code here, but config.set has to accept its key. The
// list of keys in kDescription is separate text and must be extended by hand.
struct FlagKey {
    // Written without the leading dashes, which the parser adds and strips itself.
    const char* flag;
    // Handed to config.set as it stands.
    const char* key;
    // Shown in the help, and also what makes the parser demand a value: "--threads" with nothing
    // after it is an error.
    const char* valueName;
    // Help text only. A default named here is not applied by parse, which leaves the config alone
    // when a flag is absent, so the wording has to follow the config's own defaults.
    const char* description;
};

// Each flag sets the config key of the same meaning.
constexpr FlagKey kFlags[] = {
    {"address", "address", "ADDRESS",
     "IP address or host name to listen on; may be given more than once (default 127.0.0.1 and ::1)."},
    {"http-port", "httpPort", "PORT", "HTTP port (default 8080; 0 picks a free one, -1 turns HTTP off)."},
    {"https-port", "httpsPort", "PORT", "HTTPS port (default 8443; needs --tls-certificate and --tls-key)."},
    {"tls-certificate", "tlsCertificate", "FILE", "PEM certificate of the server (and its chain)."},
    {"tls-key", "tlsKey", "FILE", "PEM private key of the server."},
    {"threads", "threads", "N", "Threads serving connections (default 4)."},
    {"repository-path", "repositoryPath", "PATH", "Path of the repository servlet (default /repository)."},
    {"proxy-path", "proxyPath", "PATH",
     "Path of the proxy servlet (default /proxy); the streaming proxy is at PATH + \"St\"."},
    {"broker-path", "brokerPath", "PATH", "Path of the broker servlet (default /broker)."},
    {"probe-path", "probePath", "PATH",
     "Path answering a GET with a short text, for connectivity probes (default /probe)."},
    {"login", "login", "NAME", "The shared login accepted by \"StartSessionLogin\"."},
    {"password-file", "passwordFile", "FILE", "File whose first line is the shared password."},
    {"data-dir", "dataDir", "DIR",
     "Data folder holding the session secret, the repository and the broker (default "
     "~/.local/share/tavmesh-server)."},
    {"user-certificates", "userCertificates", "DIR",
     "Folder of user certificates for the certificate login: one PEM file per user, \"<user>.pem\"."},
    {"log-level", "logLevel", "LEVEL", "TRACE, DEBUG, INFO, WARN, ERROR or FATAL (default INFO)."},
    {"max-connections", "maxConnections", "N", "Open connections at most (default 10000)."},
    {"idle-timeout", "idleTimeout", "SECONDS", "Wait for the next request on a connection (default 60)."},
    {"request-timeout", "requestTimeout", "SECONDS",
     "From a request's first byte to the end of its header and body (default 60)."},
    {"write-timeout", "writeTimeout", "SECONDS", "For the whole of one reply to be written (default 60)."},
    {"max-connections-per-address", "maxConnectionsPerAddress", "N",
     "Open connections from one address, an IPv6 one by its /64 (default 1000)."},
    {"max-connections-per-login", "maxConnectionsPerLogin", "N",
     "Connections holding polls and streams of one login, counted against it rather than its address "
     "(default 2000)."},
    {"header-timeout", "headerTimeout", "SECONDS",
     "From a new connection to the end of its first request's header, and from a later request's first "
     "byte to the end of its header (default 10)."},
    {"session-lifetime", "sessionLifetime", "SECONDS",
     "How long a session id is good for from its login (default 86400, a day); clients then sign in again."},
    {"max-held-body-mib", "maxHeldBodyMiB", "MIB",
     "Request bodies under way, held across all connections (default 128); beyond it: 503."},
    {"max-pending-reply-mib", "maxPendingReplyMiB", "MIB",
     "Replies being built or waiting to be written, across all connections (default 256); beyond it a "
     "large reply is refused."},
    {"max-repository-mib", "maxRepositoryMiB", "MIB", "Memory of all repository entries (default 512)."},
    {"discovery-threads", "discoveryThreads", "N",
     "Discoveries matching at once, and broker queries apart (default 4)."},
    {"broker-sender-address", "brokerSenderAddress", "ADDRESS",
     "Address the broker pushes events from: tavurl://Server:<account e-mail>/tavBroker/notification/push."},
};

// Shown above the option list in the help. Of the keys named here, "password" has no row in the
// table, so it cannot be given as a flag.
constexpr const char* kDescription =
    "Reference servers for Tavmesh: repository, proxy, streaming proxy and broker servlets over HTTP and "
    "HTTPS.\n"
    "\n"
    "Settings come from the config file given with --config, then from flags, which win.\n"
    "The file holds \"key = value\" lines; lines starting with \"#\" are comments. Keys: address (a list),\n"
    "httpPort, httpsPort, tlsCertificate, tlsKey, threads, repositoryPath, proxyPath, brokerPath, probePath,\n"
    "login, password, passwordFile, dataDir, userCertificates, logLevel, brokerSenderAddress, maxConnections,\n"
    "maxConnectionsPerAddress, maxConnectionsPerLogin, headerTimeout, sessionLifetime, idleTimeout,\n"
    "requestTimeout, writeTimeout, maxHeldBodyMiB, maxPendingReplyMiB, maxRepositoryMiB, discoveryThreads.\n"
    "The password is read from the file or from a password file, never from the command line, and is taken\n"
    "as it stands: one that begins or ends with white space is refused. Either file, and the tlsKey, must be\n"
    "readable by its owner only.\n"
    "\n"
    "Session ids stay valid across restarts as long as the data folder is kept, for sessionLifetime at most;\n"
    "a certificate login's ends when its certificate leaves userCertificates.\n"
    "Certificate logins accept a user whose current certificate is \"<userCertificates>/<user>.pem\" and "
    "who\n"
    "signs the challenge with that certificate's private key.\n"
    "--generate-certificates DIR writes BrenhavenCA.pem (the root for clients), server.pem and "
    "server-key.pem;\n"
    "it does not replace a root already there (clients trusting it would stop trusting the server) unless\n"
    "--force is given.";

} // namespace

QString ServerCommandLine::helpText() {
    // Goes through the normal parse so that the text is the same as for a real "--help". The
    // parser takes the first element as the program name and skips it, so the list needs that
    // entry.
    return parse({QStringLiteral("tavmesh-server"), QStringLiteral("--help")}).message;
}

ServerCommandLine::Result ServerCommandLine::parse(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    // An ordinary option, so that parse can report it as an action and leave the printing to the
    // caller.
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows this help."));
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("Config file."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption generate(
        QStringLiteral("generate-certificates"),
        QStringLiteral("Writes a root and a loopback server certificate into DIR."), QStringLiteral("DIR"));
    const QCommandLineOption force(
        QStringLiteral("force"),
        QStringLiteral("With --generate-certificates: replaces a root already there."));
    parser.addOption(help);
    parser.addOption(config);
    parser.addOption(generate);
    parser.addOption(force);
    // Options have to be declared before parsing, because the parser rejects names it does not
    // know.
    for (const FlagKey& flag : kFlags) {
        parser.addOption(QCommandLineOption(QString::fromLatin1(flag.flag),
                                            QString::fromLatin1(flag.description),
                                            QString::fromLatin1(flag.valueName)));
    }

    Result result;
    // QCommandLineParser::parse returns false on bad input, where process would print the error
    // and end the program. This way the caller gets the message and decides.
    if (!parser.parse(arguments)) {
        result.message = parser.errorText();
        return result;
    }
    // Catches a flag typed without its dashes: "http-port 8080" leaves two positional words, and
    // the first, "http-port", is the one reported.
    if (!parser.positionalArguments().isEmpty()) {
        result.message = QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first());
        return result;
    }
    // Tested before the other actions and before any file is read, so help works next to a broken
    // config file. An unknown option or a stray word still comes first and is reported as an
    // error.
    if (parser.isSet(help)) {
        result.action = Action::ShowHelp;
        result.message = parser.helpText();
        return result;
    }
    // Returns before the config is touched, so neither a config file nor server flags given
    // alongside are read or checked.
    if (parser.isSet(generate)) {
        result.action = Action::GenerateCertificates;
        result.certificateFolder = parser.value(generate);
        // The one place where --force is looked at; without --generate-certificates it changes
        // nothing.
        result.replaceCertificates = parser.isSet(force);
        return result;
    }
    // The file is read only when named, and a failure to read it ends parsing with readFile's
    // message. If --config is given twice, the parser's value is the last one.
    if (parser.isSet(config) && !result.config.readFile(parser.value(config), &result.message)) {
        return result;
    }
    // Must come after the file has been read, since the later setting wins: with httpPort = 9000
    // in the file and "--http-port 8080", the port is 8080.
    for (const FlagKey& flag : kFlags) {
        const QString name = QString::fromLatin1(flag.flag);
        // A flag given more than once (the addresses) sets the list of all its values.
        if (parser.isSet(name) &&
            !result.config.set(QString::fromLatin1(flag.key), parser.values(name).join(QLatin1Char(',')),
                               &result.message)) {
            return result;
        }
    }
    // Done once both sources are in, because settings that depend on each other may be split
    // between them, such as an HTTPS port from a flag and its certificate from the file.
    if (!result.config.validate(&result.message)) {
        return result;
    }
    // Set last, so an action of Serve means that the config has passed validation.
    result.action = Action::Serve;
    return result;
}

} // namespace tavmesh::server
