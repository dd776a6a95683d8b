#pragma once

#include "pim/RecordField.h"
#include "platform/calendar/CalendarStore.h"

#include <QString>
#include <optional>

namespace tavmesh {

// A calendar of the native calendar store. Accessors are atomic.
class TavCalendar {
public:
    // A calendar still to be made: set its title and colour.
    TavCalendar() = default;
    // initWithNativeCalendar:
    explicit TavCalendar(const platform::CalendarRecord& native)
        : uid_(native.identifier), color_(native.color), title_(native.title) {}

    QString uid() const { return uid_.get(); }
    void setUid(const QString& uid) { uid_.set(uid); }
    std::optional<platform::Color> color() const { return color_.get(); }
    void setColor(const std::optional<platform::Color>& color) { color_.set(color); }
    QString title() const { return title_.get(); }
    void setTitle(const QString& title) { title_.set(title); }

private:
    RecordField<QString> uid_;
    RecordField<std::optional<platform::Color>> color_;
    RecordField<QString> title_;
};

} // namespace tavmesh
