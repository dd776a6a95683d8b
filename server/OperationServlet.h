#pragma once

#include "core/LoggableObject.h"
#include "server/login/LoginService.h"
#include "server/http/Servlet.h"

#include <QHash>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace tavmesh::server {

// A servlet that answers by operation name: the login operations always, and whatever operations
// are registered on it. Operations are registered before the server starts serving.
class OperationServlet : public Servlet, public LoggableObject {
public:
    using Handler = std::function<std::shared_ptr<NetworkMessage>(const NetworkMessage& request,
                                                                  ServletContext& context)>;
    static constexpr const char* kReasonUnknownOperation = "Unknown operation";

    OperationServlet(QString name, std::shared_ptr<LoginService> logins);

    QString name() const override { return name_; }
    std::shared_ptr<NetworkMessage> handle(const NetworkMessage& request, ServletContext& context) override;
    bool streamsRequestBody() const override { return streamsRequestBody_; }

    void registerOperation(const QString& operation, Handler handler);
    // Registers each operation of the service under its name; the servlet keeps the service alive.
    template <class Service>
    using Method = std::shared_ptr<NetworkMessage> (Service::*)(const NetworkMessage&, ServletContext&);
    template <class Service>
    void registerOperations(const std::shared_ptr<Service>& service,
                            std::initializer_list<std::pair<const char*, Method<Service>>> operations) {
        for (const auto& [name, method] : operations) {
            registerOperation(QString::fromLatin1(name),
                              [service, method](const NetworkMessage& request, ServletContext& context) {
                                  return ((*service).*method)(request, context);
                              });
        }
    }
    void setStreamsRequestBody(bool streams) { streamsRequestBody_ = streams; }
    // What drain() runs, in the order added (a service's end of its own threads' work).
    void addDrain(std::function<void()> drain) { drains_.push_back(std::move(drain)); }
    void drain() override;
    const std::shared_ptr<LoginService>& logins() const { return logins_; }

private:
    const QString name_;
    const std::shared_ptr<LoginService> logins_;
    QHash<QString, Handler> operations_;
    std::vector<std::function<void()>> drains_;
    bool streamsRequestBody_ = false;
};

} // namespace tavmesh::server
