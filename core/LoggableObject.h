#pragma once

#include "core/TavLogger.h"

#include <memory>

namespace tavmesh {

// Base of most services: gives each object the logger named after its own class. A subclass passes
// its class name, so its object logs through the subclass's logger.
class LoggableObject {
public:
    explicit LoggableObject(const QString& className) : log_(TavLogger::getLogFor(className)) {}
    // For objects made in numbers: the class's logger, looked up once by the class.
    explicit LoggableObject(std::shared_ptr<TavLogger> log) : log_(std::move(log)) {}
    virtual ~LoggableObject() = default;

    const std::shared_ptr<TavLogger>& log() const { return log_; }

private:
    std::shared_ptr<TavLogger> log_;
};

} // namespace tavmesh
