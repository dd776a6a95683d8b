/*
 * Declares the filter that narrows a query for events, as TavTopic does when it reads the events
 * of one topic. A caller creates it, sets fields directly or through the inherited value methods
 * with one of the numbers below, and hands it to the broker manager.
 */
#pragma once

#include "broker/TavFilter.h"

#include <QString>
#include <memory>

namespace tavmesh {

// Selects events: each field "" (any value) after creation; `registredID` is the event's id,
// `topicID` its topic's id, `date` is compared with its publication date.
class TavEventFilter : public TavFilter {
public:
    // The numbers belong to this filter: 1 is the publisher here but the registered id in
    // TavTopicFilter, so the constants of the two must not be mixed.
    static constexpr int kAttName = 0;
    static constexpr int kAttPublisher = 1;
    static constexpr int kAttTopicID = 2;
    static constexpr int kAttDescription = 3;
    static constexpr int kAttRegistredID = 4;

    TavEventFilter() = default;
    static std::shared_ptr<TavEventFilter> create() { return std::make_shared<TavEventFilter>(); }

    void setValue(const QString& value, int att) override;

    QString name() const;
    void setName(const QString& name);
    QString registredID() const;
    void setRegistredID(const QString& registredID);
    QString publisher() const;
    void setPublisher(const QString& publisher);
    QString topicID() const;
    void setTopicID(const QString& topicID);
    QString location() const;
    void setLocation(const QString& location);
    QString description() const;
    void setDescription(const QString& description);

private:
    QString name_ = QStringLiteral("");
    QString registredID_ = QStringLiteral("");
    QString publisher_ = QStringLiteral("");
    QString topicID_ = QStringLiteral("");
    QString location_ = QStringLiteral("");
    QString description_ = QStringLiteral("");
};

} // namespace tavmesh
