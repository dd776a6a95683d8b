#pragma once

#include "server/http/Servlet.h"

#include <QHash>
#include <QString>
#include <memory>

namespace tavmesh::server {

// Picks the servlet of a request by the path of its target (the query is not part of it).
// Routes are set up before the server starts serving.
class ServletRouter {
public:
    // False when the path is empty, does not start with "/", or is taken already.
    bool addRoute(const QString& path, std::shared_ptr<Servlet> servlet);
    std::shared_ptr<Servlet> route(const QString& target) const;
    static QString pathOf(const QString& target);
    // Servlet::drain of every servlet routed to, each once.
    void drainServlets() const;

private:
    QHash<QString, std::shared_ptr<Servlet>> routes_;
};

} // namespace tavmesh::server
