/*
 * Passes contact, calendar, composing and call requests on to three worker objects, which the
 * constructor builds from one Platform and which live as long as the manager. The workers' answers
 * come back unchanged, so a null string, false, nullptr or nullopt may stem from a check here or
 * from the worker itself. Checks on identifiers test isNull, not isEmpty, so an empty but non-null
 * identifier still reaches the worker. Only instance() takes a lock here; requests from several
 * threads meet unguarded in the workers.
 */
#include "pim/PimManager.h"

#include "core/FacadeService.h"
#include "platform/calendar/SqliteCalendarStore.h"
#include "platform/contacts/SqliteAddressBook.h"

#include <mutex>

namespace tavmesh {

namespace {

// A calendar whose uid was never set gives the same null string as no calendar at all, so the
// worker cannot tell the two apart.
QString uidOf(const std::shared_ptr<TavCalendar>& calendar) {
    return calendar ? calendar->uid() : QString();
}

} // namespace

PimManager::Platform PimManager::Platform::desktop() {
    // The values must stand in the order of Platform's fields, since they are matched by position.
    // Each call makes new objects, so two managers built this way share no store object, only the
    // default paths.
    return {std::make_shared<platform::SqliteAddressBook>(platform::SqliteAddressBook::defaultPath()),
            std::make_shared<platform::SqliteCalendarStore>(platform::SqliteCalendarStore::defaultPath()),
            std::make_shared<platform::ComposerSupport>(), std::make_shared<platform::UrlOpener>()};
}

std::shared_ptr<PimManager> PimManager::instance() {
    static std::recursive_mutex lock;
    static std::shared_ptr<PimManager> shared;
    // Held while the manager is built, so threads that arrive together wait and get the same one.
    // If building throws, shared stays empty and the next call tries again.
    std::lock_guard guard(lock);
    if (!shared) {
        shared = std::make_shared<PimManager>();
    }
    return shared;
}

std::shared_ptr<PimManager> PimManager::fromFacade() {
    return facadeService<PimManager>(&Tavmesh::pimManager);
}

PimManager::PimManager() : PimManager(Platform::desktop()) {}

// Each platform part moves to a single owner. The composer support stays with the manager, because
// the two support checks below ask it before a composer is opened.
PimManager::PimManager(Platform platform)
    : composerSupport_(std::move(platform.composerSupport)),
      natContact_(std::make_unique<NativeContacts>(std::move(platform.urlOpener))),
      natAddressBook_(std::make_unique<NativeAddressBook>(std::move(platform.addressBook))),
      natCalendar_(std::make_unique<NativeCalendar>(std::move(platform.calendarStore))) {}

void PimManager::callNumber(const QString& number) {
    natContact_->callNumber(number);
}

bool PimManager::isInteractiveSMSSupported() const {
    // Asked anew on each call, not remembered; without a composer support object the answer is no.
    return composerSupport_ && composerSupport_->canSendText();
}

void PimManager::sendSMSInteractive(const SMSContent& message, platform::ComposerPresenter* currentWindow) {
    // Only a null destination stops the message: one set to an empty, non-null string passes on to
    // the worker.
    if (isInteractiveSMSSupported() && !message.destination().isNull()) {
        natContact_->sendSMS(message, currentWindow);
    }
}

void PimManager::sendSMS(const SMSContent& message, platform::ComposerPresenter* currentWindow) {
    // Same as the interactive call, so it also blocks until the composer is closed.
    sendSMSInteractive(message, currentWindow);
}

bool PimManager::isInteractiveEmailSupported() const {
    return composerSupport_ && composerSupport_->canSendMail();
}

void PimManager::sendEmailInteractive(const EmailContent& message, platform::ComposerPresenter* currentWindow) {
    // Stricter than the text-message check: here destinations that are merely empty are enough to
    // stop the mail.
    if (isInteractiveEmailSupported() && !message.destinations().isEmpty()) {
        natContact_->sendEmail(message, currentWindow);
    }
}

void PimManager::sendEmail(const EmailContent& message, platform::ComposerPresenter* currentWindow) {
    sendEmailInteractive(message, currentWindow);
}

QString PimManager::createContact(const std::shared_ptr<TavContact>& contact) {
    // One name is enough: a contact with only the last name "Lee" passes, while one with only a
    // phone number gets a null string.
    if (!contact || (contact->firstname().isEmpty() && contact->lastname().isEmpty())) {
        return {};
    }
    return natAddressBook_->createContact(contact);
}

QString PimManager::createGroup(const std::shared_ptr<TavGroup>& group) {
    if (!group || group->groupName().isEmpty() || group->groupContacts().isEmpty()) {
        return {};
    }
    return natAddressBook_->createGroup(group);
}

bool PimManager::deleteGroupWithID(const QString& groupID) {
    return !groupID.isNull() && natAddressBook_->deleteGroupWithID(groupID);
}

bool PimManager::deleteContactWithID(const QString& contactID) {
    return !contactID.isNull() && natAddressBook_->deleteContactWithID(contactID);
}

std::optional<NativeAddressBook::Contacts> PimManager::getAllContacts() {
    return natAddressBook_->getAllContacts();
}

std::optional<NativeAddressBook::Contacts> PimManager::getTavmeshContacts() {
    return natAddressBook_->getTavmeshContacts();
}

std::optional<NativeAddressBook::Groups> PimManager::getAllGroups() {
    return natAddressBook_->getAllGroups();
}

std::shared_ptr<TavContact> PimManager::getContactWithID(const QString& contactID) {
    return contactID.isNull() ? nullptr : natAddressBook_->getContactWithID(contactID);
}

std::shared_ptr<TavGroup> PimManager::getGroupWithID(const QString& groupID) {
    return groupID.isNull() ? nullptr : natAddressBook_->getGroupWithID(groupID);
}

bool PimManager::addContactWithID(const QString& contactID, const QString& groupID) {
    return !contactID.isNull() && !groupID.isNull() && natAddressBook_->addContactWithID(contactID, groupID);
}

bool PimManager::deleteContactWithID(const QString& contactID, const QString& groupID) {
    // A null groupID answers false; it does not fall back to the overload that takes the contact
    // alone.
    return !contactID.isNull() && !groupID.isNull() && natAddressBook_->deleteContactWithID(contactID, groupID);
}

std::optional<NativeAddressBook::Contacts> PimManager::getContactsFromGroupWithID(const QString& groupID) {
    if (groupID.isNull()) {
        // Not an empty list, so callers must test the optional before reading it.
        return std::nullopt;
    }
    return natAddressBook_->getContactsFromGroupWithID(groupID);
}

bool PimManager::updateContact(const std::shared_ptr<TavContact>& contact) {
    // Only the pointer is checked: unlike in createContact, a contact with both names empty is
    // passed on.
    return contact && natAddressBook_->updateContact(contact);
}

bool PimManager::updateGroup(const std::shared_ptr<TavGroup>& group) {
    return group && natAddressBook_->updateGroup(group);
}

bool PimManager::isCalendarCreationSupported() const {
    return natCalendar_->isCalendarCreationSupported();
}

QString PimManager::createCalendar(const std::shared_ptr<TavCalendar>& calendar) {
    // Handed on as given, null included, so the answer for a null calendar is the worker's.
    return natCalendar_->createCalendar(calendar);
}

bool PimManager::deleteCalendarWithID(const QString& calendarID) {
    return natCalendar_->deleteCalendar(calendarID);
}

std::shared_ptr<TavCalendar> PimManager::getCalendarWithID(const QString& calendarID) {
    return calendarID.isNull() ? nullptr : natCalendar_->getCalendar(calendarID);
}

std::shared_ptr<TavCalendar> PimManager::getCalendarWithTitle(const QString& title) {
    return title.isNull() ? nullptr : natCalendar_->getCalendarWithTitle(title);
}

QString PimManager::createEvent(const std::shared_ptr<TavEvent>& event, const std::shared_ptr<TavCalendar>& calendar) {
    // A null calendar is refused here, whereas the other event calls turn it into a null uid
    // through uidOf. A calendar object without a uid does pass.
    if (!event || !calendar) {
        return {};
    }
    return natCalendar_->createEvent(event, calendar->uid());
}

bool PimManager::deleteEventWithID(const QString& eventID, const std::shared_ptr<TavCalendar>& calendar) {
    return !eventID.isNull() && natCalendar_->deleteEvent(eventID, uidOf(calendar));
}

std::shared_ptr<TavEvent> PimManager::getEventWithID(const QString& eventID,
                                                     const std::shared_ptr<TavCalendar>& calendar) {
    return eventID.isNull() ? nullptr : natCalendar_->getEvent(eventID, uidOf(calendar));
}

bool PimManager::updateEvent(const std::shared_ptr<TavEvent>& event, const std::shared_ptr<TavCalendar>& calendar) {
    return event && natCalendar_->updateEvent(event, uidOf(calendar));
}

std::optional<NativeCalendar::Events> PimManager::getEventsBetweenStartDate(qint32 start, qint32 end,
                                                                             const std::shared_ptr<TavCalendar>& calendar) {
    // Equal times are a valid range: 100 to 100 is passed on, 100 to 99 gives nullopt.
    if (end < start) {
        return std::nullopt;
    }
    return natCalendar_->getEventsBetweenStartDate(start, end, uidOf(calendar));
}

} // namespace tavmesh
