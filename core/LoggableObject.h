#pragma once

#include "core/TavLogger.h"

#include <memory>

namespace tavmesh {

// Base of most services: gives each object the logger named after its own class. A subclass passes
// its class name, so its object logs through the subclass's logger.
class LoggableObject {
public:
    explicit LoggableObject(const QString& className) : log_(TavLogger::getLogFor(className)) {}
    virtual ~LoggableObject() = default;

    const std::shared_ptr<TavLogger>& log() const { return log_; }

private:
    std::shared_ptr<TavLogger> log_;
};

} // namespace tavmesh
