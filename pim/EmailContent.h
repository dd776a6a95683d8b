#pragma once

#include "pim/RecordField.h"

#include <QString>
#include <QStringList>

namespace tavmesh {

// A mail to be shown in the mail composer. Attachments are paths under the user-content root of the
// file store. Accessors are atomic.
class EmailContent {
public:
    QString subject() const { return subject_.get(); }
    void setSubject(const QString& subject) { subject_.set(subject); }
    QStringList destinations() const { return destinations_.get(); }
    void setDestinations(const QStringList& destinations) { destinations_.set(destinations); }
    QStringList cc() const { return cc_.get(); }
    void setCc(const QStringList& cc) { cc_.set(cc); }
    QStringList bcc() const { return bcc_.get(); }
    void setBcc(const QStringList& bcc) { bcc_.set(bcc); }
    // Plain text.
    QString body() const { return body_.get(); }
    void setBody(const QString& body) { body_.set(body); }
    QStringList attachments() const { return attachments_.get(); }
    void setAttachments(const QStringList& attachments) { attachments_.set(attachments); }

private:
    RecordField<QString> subject_;
    RecordField<QStringList> destinations_;
    RecordField<QStringList> cc_;
    RecordField<QStringList> bcc_;
    RecordField<QString> body_;
    RecordField<QStringList> attachments_;
};

} // namespace tavmesh
