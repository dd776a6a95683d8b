/*
 * Declares the filter that narrows a query for topics. TavTopicEvent uses it to find the topic of
 * an event by its id; other fields combine with the date comparison inherited from TavFilter.
 */
#pragma once

#include "broker/TavFilter.h"

#include <QString>
#include <memory>

namespace tavmesh {

// Selects topics: each field "" (any value) after creation; `date` is compared with a topic's
// registration date.
class TavTopicFilter : public TavFilter {
public:
    // Numbers of this filter alone; TavEventFilter gives 1 to 3 other meanings.
    static constexpr int kAttName = 0;
    static constexpr int kAttRegistredID = 1;
    static constexpr int kAttOwner = 2;
    static constexpr int kAttLocation = 3;

    TavTopicFilter() = default;
    static std::shared_ptr<TavTopicFilter> create() { return std::make_shared<TavTopicFilter>(); }

    void setValue(const QString& value, int att) override;

    QString name() const;
    void setName(const QString& name);
    QString registredID() const;
    void setRegistredID(const QString& registredID);
    QString owner() const;
    void setOwner(const QString& owner);
    QString location() const;
    void setLocation(const QString& location);

private:
    QString name_ = QStringLiteral("");
    QString registredID_ = QStringLiteral("");
    QString owner_ = QStringLiteral("");
    QString location_ = QStringLiteral("");
};

} // namespace tavmesh
