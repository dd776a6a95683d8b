#pragma once

#include "core/ServiceRegistry.h"
#include "pim/EmailContent.h"
#include "pim/NativeAddressBook.h"
#include "pim/NativeCalendar.h"
#include "pim/NativeContacts.h"
#include "pim/SMSContent.h"
#include "platform/compose/ComposerSupport.h"

#include <memory>

namespace tavmesh {

// The one way to the native contacts and calendar, message composition and calls. It checks each
// request's arguments and hands it to one of its three workers; a request that fails a check gets
// its failure answer (null, false, nothing done) without a log line. One per process, never torn
// down. Contact and calendar requests run on the caller's thread; composing requests only on the UI
// thread (see NativeContacts).
class PimManager : public PimManagerBase {
public:
    // What the manager works on.
    struct Platform {
        std::shared_ptr<platform::AddressBook> addressBook;
        std::shared_ptr<platform::CalendarStore> calendarStore;
        std::shared_ptr<platform::ComposerSupport> composerSupport;
        std::shared_ptr<platform::UrlOpener> urlOpener;

        // The address book and calendar files at their default places, the desktop's mail
        // hand-off and address opener.
        static Platform desktop();
    };

    static std::shared_ptr<PimManager> instance();
    // The facade's PIM manager as this class; nothing when the facade gives none, or one of
    // another class.
    static std::shared_ptr<PimManager> fromFacade();

    PimManager();
    explicit PimManager(Platform platform);

    void callNumber(const QString& number);

    bool isSilentSMSSupported() const { return false; }
    bool isInteractiveSMSSupported() const;
    // Sending without the user is not offered: nothing is done.
    void sendSMSSilent(const SMSContent&, platform::ComposerPresenter*) {}
    // Returns once the user has closed the composer; at once when text messages cannot be sent or
    // the message has no destination.
    void sendSMSInteractive(const SMSContent& message, platform::ComposerPresenter* currentWindow);
    void sendSMS(const SMSContent& message, platform::ComposerPresenter* currentWindow);

    bool isSilentEmailSupported() const { return false; }
    bool isInteractiveEmailSupported() const;
    void sendEmailSilent(const EmailContent&, platform::ComposerPresenter*) {}
    // Returns once the user has closed the composer; at once when mail cannot be sent or the mail
    // has no destination.
    void sendEmailInteractive(const EmailContent& message, platform::ComposerPresenter* currentWindow);
    void sendEmail(const EmailContent& message, platform::ComposerPresenter* currentWindow);

    // Needs a first or a last name.
    QString createContact(const std::shared_ptr<TavContact>& contact);
    // Needs a name and at least one member.
    QString createGroup(const std::shared_ptr<TavGroup>& group);
    bool deleteGroupWithID(const QString& groupID);
    bool deleteContactWithID(const QString& contactID);
    std::optional<NativeAddressBook::Contacts> getAllContacts();
    std::optional<NativeAddressBook::Contacts> getTavmeshContacts();
    std::optional<NativeAddressBook::Groups> getAllGroups();
    std::shared_ptr<TavContact> getContactWithID(const QString& contactID);
    std::shared_ptr<TavGroup> getGroupWithID(const QString& groupID);
    bool addContactWithID(const QString& contactID, const QString& groupID);
    bool deleteContactWithID(const QString& contactID, const QString& groupID);
    std::optional<NativeAddressBook::Contacts> getContactsFromGroupWithID(const QString& groupID);
    bool updateContact(const std::shared_ptr<TavContact>& contact);
    bool updateGroup(const std::shared_ptr<TavGroup>& group);

    bool isCalendarCreationSupported() const;
    QString createCalendar(const std::shared_ptr<TavCalendar>& calendar);
    bool deleteCalendarWithID(const QString& calendarID);
    std::shared_ptr<TavCalendar> getCalendarWithID(const QString& calendarID);
    std::shared_ptr<TavCalendar> getCalendarWithTitle(const QString& title);
    // The calendar's uid goes to the calendar store; without a calendar it works on the default
    // calendar or on all of them.
    QString createEvent(const std::shared_ptr<TavEvent>& event, const std::shared_ptr<TavCalendar>& calendar);
    bool deleteEventWithID(const QString& eventID, const std::shared_ptr<TavCalendar>& calendar);
    std::shared_ptr<TavEvent> getEventWithID(const QString& eventID, const std::shared_ptr<TavCalendar>& calendar);
    bool updateEvent(const std::shared_ptr<TavEvent>& event, const std::shared_ptr<TavCalendar>& calendar);
    std::optional<NativeCalendar::Events> getEventsBetweenStartDate(qint32 start, qint32 end,
                                                                     const std::shared_ptr<TavCalendar>& calendar);

    NativeContacts& natContact() { return *natContact_; }
    NativeAddressBook& natAddressBook() { return *natAddressBook_; }
    NativeCalendar& natCalendar() { return *natCalendar_; }

private:
    std::shared_ptr<platform::ComposerSupport> composerSupport_;
    std::unique_ptr<NativeContacts> natContact_;
    std::unique_ptr<NativeAddressBook> natAddressBook_;
    std::unique_ptr<NativeCalendar> natCalendar_;
};

inline const bool kPimManagerProvided = ServiceRegistry<PimHooks>::provide({&PimManager::instance, {}});

} // namespace tavmesh
