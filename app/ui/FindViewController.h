#pragma once

#include "app/ui/ViewController.h"

#include <QStringList>

class QLineEdit;
class QListWidget;
class QPushButton;
class QTabBar;
class QToolButton;

namespace sondrel {

// The find screen: three tabs (rooms, users in rooms, history of rooms), a prefix search, and a
// row chosen leads to the room screen.
class FindViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr const char* kRoomsKey = "rooms";
    static constexpr const char* kUsersKey = "users";
    static constexpr const char* kHistoryKey = "history";
    static constexpr const char* kInRoomKey = "in_room";
    static constexpr const char* kConnectionKey = "connection";
    static constexpr const char* kRoomsImage = "rooms.png";
    static constexpr const char* kUsersImage = "users.png";
    static constexpr const char* kHistoryImage = "history.png";
    static constexpr const char* kRoomType = "Sondrel";
    static constexpr const char* kRefreshTitle = "Refresh";
    static constexpr const char* kSearchPlaceholder = "Search";
    static constexpr const char* kCancelTitle = "Cancel";
    static constexpr const char* kTabLog = "The value of the current tab is : %1";
    static constexpr const char* kCountLog = "[DEBUG] - Number of results founded : %1";
    static constexpr const char* kFoundLog = "[DEBUG] - FOUNDED : %1";
    static constexpr const char* kTouchedLog = "TOUCHED AT : %1";
    static constexpr const char* kJoinProblemLog = "[ERROR] - Connection problem during the Join";
    static constexpr const char* kParseLog = "OBJECT AT INDEX : 0 = \"%1\"";
    static constexpr const char* kParseProblemLog =
        "[ERROR] - Problem during the parsing of the channel String in the user search screen";
    static constexpr int kTabRooms = 0;
    static constexpr int kTabUsers = 1;
    static constexpr int kTabHistory = 2;

    explicit FindViewController(QWidget* parent = nullptr);

    void viewWillAppear() override;
    void viewDidAppear() override;

    void refresh();
    void channelDiscoveryUpdate();
    void userDiscoveryUpdate();
    void historyDiscoveryUpdate();
    void prepareTableValue();
    int numberOfRows() const { return int(listStrings_.size()); }
    // The text of a cell; empty past the last shown row.
    QString cellTextAtRow(int row) const;
    void didSelectRow(int row);
    void searchTextDidChange(const QString& text);
    void searchBarCancelButtonClicked();
    // The list scrolled to y: the search bar gives up the keyboard and the search row slides up
    // under the bar above by up to its own height, the list taking that room.
    void scrollViewDidScroll(int y);
    void joinTheRoomWithListMember(int row);
    // The third blank-separated piece of a users row cut at its first ")"; null when there is none.
    QString channelNameFromString(const QString& row) const;
    // The room a users row names: after "(" + "in_room" + " ", up to the first ")"; null without it.
    QString roomNameFromUserRow(const QString& row) const;
    bool connectedToNetwork();
    void prepareForSegue(const QString& identifier, ViewController* destination) override;

    int selectedTab() const;
    void setSelectedTab(int index);
    QStringList listStrings() const { return listStrings_; }
    QString roomName() const { return roomName_; }
    QTabBar* tabBar() const { return tabs_; }
    QLineEdit* searchBar() const { return searchBar_; }
    QListWidget* tableView() const { return table_; }
    // The list's top inset: minus how far the search row has slid away (0 down to minus its height).
    int topInset() const { return topInset_; }
    QWidget* searchRow() const { return searchRow_; }

protected:
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void discoverRooms(bool users);
    void reloadData();
    int searchRowHeight() const;
    // The search row's slide for the list at y, the keyboard left alone.
    void slideSearchRow(int y);
    void placeSearchRow();

    QStringList listStrings_;
    QStringList tampon_;
    QString roomName_;
    QString seachText_;
    QLineEdit* searchBar_;
    QPushButton* cancel_;
    QListWidget* table_;
    QTabBar* tabs_;
    QToolButton* refresh_;
    // The search row inside a clip whose height shrinks as the row slides up.
    QWidget* searchClip_ = nullptr;
    QWidget* searchRow_ = nullptr;
    int topInset_ = 0;
};

} // namespace sondrel
