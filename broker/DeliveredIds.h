#pragma once

#include <QHash>
#include <QString>
#include <deque>

namespace tavmesh {

// The registration ids of one topic's events offered to the notifier's listener, with their
// publication dates, so that each is offered once: a push and a catch-up may bring the same event.
// At most `capacity` are kept; beyond, the earliest offered is forgotten. Each claim costs the same
// however many are kept.
//
// Not locked: the notifier's maps lock guards it.
class DeliveredIds {
public:
    static constexpr qsizetype kDefaultCapacity = 4096;

    explicit DeliveredIds(qsizetype capacity = kDefaultCapacity) : capacity_(capacity) {}

    // False when the id was offered already; else it is kept.
    bool claim(const QString& id, qint64 published);
    // Forgets the ids published at or before the date: the next catch-up brings only later ones.
    void forgetUpTo(qint64 date);
    bool isEmpty() const { return dates_.isEmpty(); }

private:
    qsizetype capacity_;
    QHash<QString, qint64> dates_;
    // The ids of dates_, in the order they were offered.
    std::deque<QString> order_;
};

} // namespace tavmesh
