/*
 * Maps exact paths to servlets in a hash, looks a request up once its query is cut off, and drains
 * the servlets when the server stops.
 */
#include "server/http/ServletRouter.h"

#include <algorithm>
#include <vector>

namespace tavmesh::server {

bool ServletRouter::addRoute(const QString& path, std::shared_ptr<Servlet> servlet) {
    // insert() would replace the servlet of a taken path, so a second one is refused here; an
    // empty path fails the slash test.
    if (!servlet || !path.startsWith(QLatin1Char('/')) || routes_.contains(path)) {
        return false;
    }
    routes_.insert(path, std::move(servlet));
    return true;
}

std::shared_ptr<Servlet> ServletRouter::route(const QString& target) const {
    return routes_.value(pathOf(target));
}

QString ServletRouter::pathOf(const QString& target) {
    const qsizetype query = target.indexOf(QLatin1Char('?'));
    return query < 0 ? target : target.left(query);
}

void ServletRouter::drainServlets() const {
    std::vector<Servlet*> drained;
    for (const auto& servlet : routes_) {
        // One servlet may serve several paths, so it is told apart by its address.
        if (std::find(drained.begin(), drained.end(), servlet.get()) == drained.end()) {
            drained.push_back(servlet.get());
            servlet->drain();
        }
    }
}

} // namespace tavmesh::server
