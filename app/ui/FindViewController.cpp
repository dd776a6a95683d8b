/*
 * Lists rooms, their users or the room history in one table, narrows the rows by a typed prefix
 * and opens the room of a clicked row. Rows pass through three steps: refresh fills tampon_ for
 * the selected tab, prepareTableValue copies the matching ones to listStrings_, and reloadData
 * rebuilds the table from those; a search repeats only the last two. A click comes back as an
 * index into listStrings_, so the list and the table have to change together. Apart from this, the
 * search row slides out of view as the table scrolls, by the offset in topInset_.
 */
#include "app/ui/FindViewController.h"

#include "app/model/GlobalClass.h"
#include "app/ui/AppColors.h"
#include "app/ui/AppImages.h"
#include "app/ui/ConnectivityProbe.h"
#include "app/ui/FitToWidthDelegate.h"
#include "app/ui/Localizable.h"
#include "app/ui/NameCheck.h"
#include "app/ui/RoomScreenViewController.h"
#include "app/ui/Storyboard.h"
#include "app/ui/WaitingView.h"
#include "core/Tavmesh.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/ResourceDescription.h"
#include "platform/log/LogSink.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace sondrel {

using tavmesh::platform::LogSink;

FindViewController::FindViewController(QWidget* parent)
    : ViewController(parent), searchBar_(new QLineEdit(this)), cancel_(new QPushButton(this)),
      table_(new QListWidget(this)), tabs_(new QTabBar(this)), refresh_(new QToolButton) {
    setObjectName(QStringLiteral("FindViewController"));
}

void FindViewController::viewDidLoad() {
    setTitle(Localizable::text(kRoomsKey));
    // A styled item draws no highlight of its own: the chosen row's colours are given here, else its
    // text would be the highlight's white on the list's white.
    setStyleSheet(QStringLiteral("QListWidget { font-size: 17px; }"
                                 "QListWidget::item { padding: 10px; border-bottom: 1px solid #d8d8de; }"
                                 "QListWidget::item:selected { background: %1; color: white; }"
                                 "QLineEdit { padding: 6px; font-size: 15px; }"
                                 "QTabBar::tab { min-width: 100px; padding: 6px; }")
                      .arg(AppColors::chosenRow().name()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    searchClip_ = new QWidget(this);
    // The row is placed by hand, not by a layout, so that it can stand at a negative top inside
    // the clip, which hides whatever lies above its edge.
    searchRow_ = new QWidget(searchClip_);
    auto* searchRow = new QHBoxLayout(searchRow_);
    searchRow->setContentsMargins(6, 6, 6, 6);
    searchBar_->setParent(searchRow_);
    cancel_->setParent(searchRow_);
    searchBar_->setPlaceholderText(QLatin1String(kSearchPlaceholder));
    searchBar_->setClearButtonEnabled(false);
    cancel_->setText(QLatin1String(kCancelTitle));
    searchRow->addWidget(searchBar_, 1);
    searchRow->addWidget(cancel_);
    // No layout stretches the row, so the clip's resizes are watched to pass the new width on to
    // it.
    searchClip_->installEventFilter(this);
    layout->addWidget(searchClip_);
    placeSearchRow();
    table_->setObjectName(QLatin1String(Storyboard::kSimpleCell));
    // Pixels, so that the search row slides with the finger rather than a row at a time.
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setItemDelegate(new FitToWidthDelegate(table_));
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(table_, 1);
    tabs_->setExpanding(true);
    tabs_->setIconSize(QSize(AppImages::kTabSize, AppImages::kTabSize));
    // The order of these calls gives the tab indexes that refresh compares with kTabRooms,
    // kTabUsers and kTabHistory, so the two must agree.
    tabs_->addTab(QIcon(AppImages::named(QLatin1String(kRoomsImage))), Localizable::text(kRoomsKey));
    tabs_->addTab(QIcon(AppImages::named(QLatin1String(kUsersImage))), Localizable::text(kUsersKey));
    tabs_->addTab(QIcon(AppImages::named(QLatin1String(kHistoryImage))), Localizable::text(kHistoryKey));
    tabs_->setShape(QTabBar::RoundedSouth);
    layout->addWidget(tabs_);
    refresh_->setText(QLatin1String(kRefreshTitle));
    refresh_->setStyleSheet(QStringLiteral("color: white; background: #40566c; border: none; padding: 4px 8px;"));
    setRightBarItem(refresh_);
    listStrings_.clear();
    tampon_.clear();

    connect(refresh_, &QToolButton::clicked, this, &FindViewController::refresh);
    // Connected after the tabs are added: the first addTab already changes the current index and
    // would start a discovery before the screen has appeared.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        setTitle(tabs_->tabText(index));
        refresh();
    });
    // textEdited reports the user's typing and not changes made by code, so whoever clears the
    // field must also reset seachText_.
    connect(searchBar_, &QLineEdit::textEdited, this, &FindViewController::searchTextDidChange);
    connect(searchBar_, &QLineEdit::returnPressed, searchBar_, &QLineEdit::clearFocus);
    connect(cancel_, &QPushButton::clicked, this, &FindViewController::searchBarCancelButtonClicked);
    // The user's own scrolling (wheel, drag, keys) takes the keyboard away; a reload that moves the
    // list under someone typing only moves the row.
    QScrollBar* bar = table_->verticalScrollBar();
    // When actionTriggered is emitted the slider position is already the new one while value() is
    // still the old, hence sliderPosition().
    connect(bar, &QScrollBar::actionTriggered, this, [this, bar] { scrollViewDidScroll(bar->sliderPosition()); });
    connect(bar, &QScrollBar::valueChanged, this, &FindViewController::slideSearchRow);
    connect(table_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { didSelectRow(table_->row(item)); });
}

// Each appearance starts without a search, so the refresh in viewDidAppear lists every row it
// finds.
void FindViewController::viewWillAppear() {
    seachText_.clear();
    searchBar_->clear();
}

void FindViewController::viewDidAppear() {
    refresh();
    LogSink::write(QString::fromLatin1(kTabLog).arg(selectedTab()));
}

int FindViewController::selectedTab() const {
    return tabs_->currentIndex();
}

// Choosing a different tab emits currentChanged and so also sets the title and refreshes; choosing
// the current one again does nothing.
void FindViewController::setSelectedTab(int index) {
    tabs_->setCurrentIndex(index);
}

void FindViewController::refresh() {
    switch (selectedTab()) {
    case kTabRooms:
        channelDiscoveryUpdate();
        break;
    case kTabUsers:
        userDiscoveryUpdate();
        break;
    case kTabHistory:
        historyDiscoveryUpdate();
        break;
    default:
        break;
    }
}

// Serves both the rooms and the users tab with the same query, since users are read from the
// parameters of the rooms found. With users false a room gives one row, its name; with users true
// it gives one row for each member whose name passes the check.
void FindViewController::discoverRooms(bool users) {
    WaitingView::startViewWaitingWithSpiner(this, true, QString());
    tampon_.clear();
    std::optional<tavmesh::ResourceDescriptionList> found;
    if (auto discovery = GlobalClass::sharedGlobalClass()->discoveryManager()) {
        auto request = tavmesh::ResourceDescription::create();
        request->setResType(QLatin1String(kRoomType));
        found = discovery->discoverAllResources(request, 0, tavmesh::Tavmesh::kScopeNetRemote);
    }
    // A missing discovery manager and a discovery without a result both become an empty list, so
    // the table is emptied and does not keep old rows.
    const tavmesh::ResourceDescriptionList rooms = found.value_or(tavmesh::ResourceDescriptionList{});
    // This counts what was found before null entries and refused names are skipped, so it can be
    // more than the rows shown.
    LogSink::write(QString::fromLatin1(kCountLog).arg(rooms.size()));
    const QString inRoom = Localizable::text(kInRoomKey);
    for (const auto& room : rooms) {
        if (!room) {
            continue;
        }
        const QString roomName = room->resName();
        // Names that would not pass the check at creation are not offered: they end in addresses.
        if (!NameCheck::checkSytax(roomName)) {
            continue;
        }
        if (!users) {
            LogSink::write(QString::fromLatin1(kFoundLog).arg(roomName));
            tampon_.append(roomName);
            continue;
        }
        for (const auto& member : room->copy()->params()) {
            const QString user = member ? member->value() : QString();
            if (!NameCheck::checkSytax(user)) {
                continue;
            }
            // With "in room" as the phrase, user "bob" in room "lobby" becomes "bob (in room
            // lobby)". roomNameFromUserRow takes the row apart again and depends on this exact
            // form.
            tampon_.append(user + QStringLiteral(" (") + inRoom + QLatin1Char(' ') + roomName + QLatin1Char(')'));
        }
    }
    prepareTableValue();
    reloadData();
    WaitingView::stopViewWaiting(this);
}

void FindViewController::channelDiscoveryUpdate() {
    discoverRooms(false);
}

void FindViewController::userDiscoveryUpdate() {
    discoverRooms(true);
}

void FindViewController::historyDiscoveryUpdate() {
    tampon_ = GlobalClass::sharedGlobalClass()->getAllRoomsFromHistory();
    prepareTableValue();
    reloadData();
}

void FindViewController::prepareTableValue() {
    listStrings_.clear();
    for (const QString& row : tampon_) {
        // The match is on the start of the row and minds case: "Lo" keeps "Lobby" but neither
        // "lobby" nor "Hello". A user row starts with the user, so that tab is searched by user
        // and not by room.
        if (seachText_.isEmpty() || row.startsWith(seachText_, Qt::CaseSensitive)) {
            listStrings_.append(row);
        }
    }
}

// Adds the rows in the order of listStrings_, which makes a table row number valid as an index
// there; didSelectRow relies on this.
void FindViewController::reloadData() {
    table_->clear();
    for (int row = 0; row < numberOfRows(); ++row) {
        table_->addItem(cellTextAtRow(row));
    }
}

QString FindViewController::cellTextAtRow(int row) const {
    // Any row outside the list, -1 included, gives a null text, and joinTheRoomWithListMember
    // stops on that.
    return row >= 0 && row < listStrings_.size() ? listStrings_.at(row) : QString();
}

// Filters the rows already fetched, so typing starts no new discovery.
void FindViewController::searchTextDidChange(const QString& text) {
    seachText_ = text;
    prepareTableValue();
    reloadData();
}

void FindViewController::searchBarCancelButtonClicked() {
    searchBar_->clear();
    seachText_.clear();
    prepareTableValue();
    reloadData();
    searchBar_->clearFocus();
}

void FindViewController::scrollViewDidScroll(int y) {
    searchBar_->clearFocus();
    slideSearchRow(y);
}

void FindViewController::slideSearchRow(int y) {
    if (y < 0) {
        return;
    }
    // For a row 44 pixels high, y = 10 gives an inset of -10 and a clip of 34 pixels; y = 100 is
    // capped at -44, and the clip closes to 0.
    topInset_ = -std::min(y, searchRowHeight());
    placeSearchRow();
}

int FindViewController::searchRowHeight() const {
    // The size hint does not depend on how far the row has slid, so the clip's height can be
    // worked out from it at each step.
    return searchRow_->sizeHint().height();
}

// The clip keeps what is left of the row; the row itself keeps its height and moves up inside it.
// Growing the list may pull the scroll value back, which only ever shrinks the slide: no loop.
void FindViewController::placeSearchRow() {
    const int height = searchRowHeight();
    searchClip_->setFixedHeight(height + topInset_);
    searchRow_->setGeometry(0, topInset_, searchClip_->width(), height);
}

bool FindViewController::eventFilter(QObject* watched, QEvent* event) {
    // placeSearchRow sets the clip's height and can thereby bring another resize here; the second
    // pass sets the same height, and it ends there. The event is passed on below, so the clip
    // still handles it.
    if (watched == searchClip_ && event->type() == QEvent::Resize) {
        placeSearchRow();
    }
    return ViewController::eventFilter(watched, event);
}

void FindViewController::didSelectRow(int row) {
    searchBar_->clearFocus();
    LogSink::write(QString::fromLatin1(kTouchedLog).arg(row));
    joinTheRoomWithListMember(row);
}

bool FindViewController::connectedToNetwork() {
    return ConnectivityProbe::connectedToNetwork(this);
}

QString FindViewController::channelNameFromString(const QString& row) const {
    const QStringList pieces = row.split(QLatin1Char(' '));
    if (pieces.size() < 3) {
        LogSink::write(QLatin1String(kParseProblemLog));
        return {};
    }
    QString name = pieces.at(2);
    const int close = int(name.indexOf(QLatin1Char(')')));
    if (close >= 0) {
        name.truncate(close);
    }
    LogSink::write(QString::fromLatin1(kParseLog).arg(name));
    return name;
}

// Finds the room in a user row by the whole opening, bracket and phrase included, so a phrase of
// several words does no harm. In "bob (in room lobby)" the opening "(in room " starts at 4 and is
// 9 long, so the name runs from 13 to the bracket at 18: "lobby". A row without the opening gives
// a null text.
QString FindViewController::roomNameFromUserRow(const QString& row) const {
    const QString opening = QStringLiteral("(") + Localizable::text(kInRoomKey) + QLatin1Char(' ');
    const int start = int(row.indexOf(opening));
    if (start < 0) {
        return {};
    }
    const int from = start + int(opening.size());
    const int close = int(row.indexOf(QLatin1Char(')'), from));
    const QString name = close < 0 ? row.mid(from) : row.mid(from, close - from);
    return name.isEmpty() ? QString() : name;
}

void FindViewController::joinTheRoomWithListMember(int row) {
    LogSink::write(QString::number(row));
    // The text is fetched before the probe, which serves the event loop: should the list be
    // rebuilt meanwhile, the row clicked still decides.
    const QString text = cellTextAtRow(row);
    LogSink::write(text);
    if (text.isEmpty()) {
        return;
    }
    if (!connectedToNetwork()) {
        LogSink::write(QLatin1String(kJoinProblemLog));
        return;
    }
    WaitingView::startViewWaitingWithSpiner(this, true, Localizable::text(kConnectionKey));
    QString name;
    const int tab = selectedTab();
    // Rows of these two tabs are the room name itself; a user row has to be taken apart first.
    if (tab == kTabRooms || tab == kTabHistory) {
        name = text;
    } else {
        name = roomNameFromUserRow(text);
    }
    // The history keeps the room joined, whatever the words of "in_room".
    if (!name.isEmpty()) {
        GlobalClass::sharedGlobalClass()->setRoomToHistory(name);
    }
    // The overlay goes before the name is tested, so that both ways out leave the screen
    // uncovered.
    WaitingView::stopViewWaiting(this);
    if (name.isEmpty()) {
        LogSink::write(QLatin1String(kJoinProblemLog));
        return;
    }
    // Set before the segue, because prepareForSegue gives the room screen its name from here.
    roomName_ = name;
    performSegueWithIdentifier(QLatin1String(Storyboard::kFindToRoom));
}

void FindViewController::prepareForSegue(const QString& identifier, ViewController* destination) {
    if (identifier == QLatin1String(Storyboard::kFindToRoom)) {
        if (auto* room = qobject_cast<RoomScreenViewController*>(destination)) {
            room->setRoomName(roomName_);
        }
    }
}

} // namespace sondrel
