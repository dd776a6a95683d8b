#pragma once

#include "pim/RecordField.h"

#include <QString>

namespace tavmesh {

// A text message to be shown in the text-message composer: one recipient's number and the text.
// Accessors are atomic.
class SMSContent {
public:
    QString destination() const { return destination_.get(); }
    void setDestination(const QString& destination) { destination_.set(destination); }
    QString body() const { return body_.get(); }
    void setBody(const QString& body) { body_.set(body); }

private:
    RecordField<QString> destination_;
    RecordField<QString> body_;
};

} // namespace tavmesh
