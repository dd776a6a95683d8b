#pragma once

#include "pim/RecordField.h"

#include <QString>

namespace tavmesh {

// A postal address of a contact. A null text is a field the address does not have.
class TavAddress {
public:
    QString street() const { return street_.get(); }
    void setStreet(const QString& street) { street_.set(street); }
    QString zip() const { return zip_.get(); }
    void setZip(const QString& zip) { zip_.set(zip); }
    QString city() const { return city_.get(); }
    void setCity(const QString& city) { city_.set(city); }
    QString state() const { return state_.get(); }
    void setState(const QString& state) { state_.set(state); }
    QString country() const { return country_.get(); }
    void setCountry(const QString& country) { country_.set(country); }

private:
    RecordField<QString> street_;
    RecordField<QString> zip_;
    RecordField<QString> city_;
    RecordField<QString> state_;
    RecordField<QString> country_;
};

} // namespace tavmesh
