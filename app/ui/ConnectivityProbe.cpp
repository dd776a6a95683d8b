/*
 * Tests the connection by fetching one page, and tells the user on the calling screen when that
 * fails. connectedToNetwork takes the address from the settings, covers the screen with the
 * waiting overlay, runs fetch and uncovers the screen before any failure alert goes up. fetch
 * returns like a plain blocking call but runs a nested event loop, so other events of the
 * application are handled before it returns.
 */
#include "app/ui/ConnectivityProbe.h"

#include "app/model/AppSettings.h"
#include "app/ui/AlertView.h"
#include "app/ui/ViewController.h"
#include "app/ui/WaitingView.h"
#include "core/SecurityManager.h"
#include "platform/Paths.h"
#include "platform/log/LogSink.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

namespace sondrel {

namespace {

QSslConfiguration probeTls() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const QString root = tavmesh::platform::Paths::resourcePath(
        QLatin1String(tavmesh::SecurityManager::kRootResourceName),
        QLatin1String(tavmesh::SecurityManager::kRootResourceType));
    // The application's root is added to the system's certificates, not put in their place, so
    // pages signed by public authorities still verify. A null path leaves the system's list as it
    // is.
    if (!root.isNull()) {
        QList<QSslCertificate> roots = tls.caCertificates();
        roots.append(QSslCertificate::fromPath(root, QSsl::Pem));
        tls.setCaCertificates(roots);
    }
    return tls;
}

} // namespace

bool ConnectivityProbe::fetch(const QString& url, std::chrono::milliseconds deadline) {
    const QUrl address(url);
    // A text such as "probe.html" is a valid relative QUrl, so the missing scheme needs a test of
    // its own.
    if (!address.isValid() || address.scheme().isEmpty()) {
        return false;
    }
    QNetworkAccessManager manager;
    QNetworkRequest request(address);
    request.setSslConfiguration(probeTls());
    // The transfer timeout counts time without progress, so a page that trickles in could outlast
    // it; the timer below bounds the whole wait.
    request.setTransferTimeout(int(deadline.count()));
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(deadline);
    // A reply that has finished already would not emit finished again, and the loop would run
    // until the timer.
    if (!reply->isFinished()) {
        loop.exec();
    }
    bool ok = false;
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError) {
        ok = !reply->readAll().isEmpty();
    }
    reply->abort();
    delete reply;
    return ok;
}

bool ConnectivityProbe::connectedToNetwork(ViewController* screen) {
    QString error;
    const std::optional<AppSettings> settings = AppSettings::load(&error);
    if (!settings) {
        tavmesh::platform::LogSink::write(QString::fromLatin1(kNoSettingsLog).arg(error));
        auto* alert = new AlertView(screen, kSettingsAlertKind, QLatin1String(kSettingsAlertTitle), error,
                                    {QLatin1String(kSettingsAlertButton)});
        alert->showAlert();
        return false;
    }
    WaitingView::startViewWaitingWithSpiner(screen, true, QString());
    const bool ok = fetch(settings->probeURL);
    WaitingView::stopViewWaiting(screen);
    if (!ok) {
        auto* alert = new AlertView(screen, kAlertKind, QLatin1String(kAlertTitle), QLatin1String(kAlertMessage),
                                    {QLatin1String(kAlertButton)});
        alert->showAlert();
    }
    return ok;
}

} // namespace sondrel
