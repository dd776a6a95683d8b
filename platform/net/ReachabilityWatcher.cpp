/*
 * Turns rtnetlink messages into change notifications. start() puts a notifier for the netlink
 * socket on the calling thread's loop; when it fires, readMessages() drains the socket, concerns()
 * filters what came by the source address, and one notification at most is posted for the whole
 * batch. The destination is stored but plays no part in the filter. Observers sit in one
 * process-wide registry, so each hears of every watcher. A watcher runs once: after stop() it
 * cannot be started again.
 */
#include "platform/net/ReachabilityWatcher.h"

#include <QMap>
#include <QSocketNotifier>
#include <arpa/inet.h>
#include <cstring>
#include <utility>
#include <vector>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavmesh::platform {

namespace {

// 169.254.0.0, the IPv4 link-local network.
constexpr in_addr_t kLinkLocalNetwork = 0xA9FE0000;

struct Observers {
    std::mutex mutex;
    // Raised before use, so the first id is 1.
    int nextId = 0;
    QMap<int, ReachabilityWatcher::Observer> byId;
};

// Never destroyed: monitors kept in other process-wide state remove their observers at exit, after
// a registry of function scope would have gone.
Observers& observers() {
    static auto* o = new Observers;
    return *o;
}

// The IPv4 address an address message is about, or INADDR_ANY when it names none.
in_addr_t addressOf(const nlmsghdr* header) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    int length = int(IFA_PAYLOAD(header));
    in_addr_t found = htonl(INADDR_ANY);
    // RTA_NEXT also lowers length by what it steps over, which is how RTA_OK finds the end.
    for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if ((attribute->rta_type == IFA_LOCAL || attribute->rta_type == IFA_ADDRESS) &&
            RTA_PAYLOAD(attribute) >= sizeof(in_addr_t)) {
            std::memcpy(&found, RTA_DATA(attribute), sizeof found);
            // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so
            // IFA_LOCAL ends the search while IFA_ADDRESS is kept only until one turns up.
            if (attribute->rta_type == IFA_LOCAL) {
                break;
            }
        }
    }
    return found;
}

} // namespace

std::shared_ptr<ReachabilityWatcher> ReachabilityWatcher::createWithAddressPair(const sockaddr_in& source,
                                                                                const sockaddr_in& destination) {
    // Non-blocking, because readMessages() calls recv until nothing is left and would otherwise
    // hang the loop's thread on the last call.
    const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (descriptor < 0) {
        return nullptr;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    return std::shared_ptr<ReachabilityWatcher>(new ReachabilityWatcher(descriptor, source, destination));
}

std::shared_ptr<ReachabilityWatcher>
ReachabilityWatcher::reachabilityWithSourceAddress(const sockaddr_in& source, const sockaddr_in& destination) {
    auto watcher = createWithAddressPair(source, destination);
    if (watcher) {
        watcher->setLocalNetwork(true);
    }
    return watcher;
}

std::shared_ptr<ReachabilityWatcher> ReachabilityWatcher::reachabilityForLocalWiFiFromSource(const QString& source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // inet_aton answers 0 for text that is not an address; the source then becomes the unspecified
    // one, which concerns() matches with every IPv4 address change.
    if (inet_aton(source.toUtf8().constData(), &from.sin_addr) == 0) {
        from.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLinkLocalNetwork);
    return reachabilityWithSourceAddress(from, to);
}

ReachabilityWatcher::ReachabilityWatcher(int descriptor, const sockaddr_in& source, const sockaddr_in& destination)
    : source_(source), destination_(destination), descriptor_(descriptor) {}

ReachabilityWatcher::~ReachabilityWatcher() {
    stop();
}

bool ReachabilityWatcher::start() {
    const auto loop = RunLoop::current();
    if (loop == nullptr || !loop->servesEvents()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (started_ || stopped_) {
        return false;
    }
    started_ = true;
    loop_ = loop;
    notifier_ = new QSocketNotifier(descriptor_, QSocketNotifier::Read);
    // The connection holds the watcher weakly: a strong reference would keep it alive through its
    // own notifier, and the destructor, which calls stop(), would never run.
    std::weak_ptr<ReachabilityWatcher> weak = weak_from_this();
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [weak] {
        if (auto self = weak.lock()) {
            self->readMessages();
        }
    });
    return true;
}

void ReachabilityWatcher::stop() {
    QSocketNotifier* notifier = nullptr;
    std::shared_ptr<RunLoop> loop;
    int descriptor = -1;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        // Both are taken out under the lock together with the flag, so a single call ends up
        // owning them however many threads stop the watcher at once.
        std::swap(notifier, notifier_);
        std::swap(descriptor, descriptor_);
        loop = loop_;
    }
    // The notifier goes on its own thread, before its socket is closed: when the posted function
    // runs, or, if it never runs, when it is destroyed (a loop whose thread ends destroys what it
    // did not run, on that thread; once ended, no dispatcher is left to watch the socket). Running
    // it is what counts: Qt may destroy a posted function on the posting thread after it ran.
    struct Disposal {
        Disposal(QSocketNotifier* n, int d) : notifier(n), descriptor(d) {}
        Disposal(const Disposal&) = delete;
        Disposal& operator=(const Disposal&) = delete;
        ~Disposal() { dispose(); }
        void dispose() {
            delete std::exchange(notifier, nullptr);
            if (descriptor >= 0) {
                ::close(std::exchange(descriptor, -1));
            }
        }
        QSocketNotifier* notifier;
        int descriptor;
    };
    // Shared because the posted function may be copied: the copies then refer to one Disposal, and
    // the exchanges in dispose() make a second run harmless.
    auto disposal = std::make_shared<Disposal>(notifier, descriptor);
    // A watcher that was never started has neither notifier nor loop, so the notifier is tested
    // first and the null loop is not touched; only the socket is left to close.
    if (notifier == nullptr || loop->isCurrent()) {
        disposal->dispose();
        return;
    }
    loop->post([disposal = std::move(disposal)] { disposal->dispose(); });
}

void ReachabilityWatcher::readMessages() {
    int descriptor = -1;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        descriptor = descriptor_;
    }
    bool changed = false;
    QByteArray buffer(16384, Qt::Uninitialized);
    for (;;) {
        const ssize_t received = ::recv(descriptor, buffer.data(), size_t(buffer.size()), 0);
        if (received <= 0) {
            break;
        }
        // Once a change is found the remaining messages are no longer parsed, but the loop still
        // reads them off, so they do not fire the notifier again.
        changed = changed || concerns(buffer.left(received), source_.sin_addr.s_addr);
    }
    if (changed) {
        postChangeNotification();
    }
}

void ReachabilityWatcher::postChangeNotification() {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || loop_ == nullptr) {
            return;
        }
        loop = loop_;
    }
    // Held weakly, so a notification still in the queue does not prolong the watcher's life.
    std::weak_ptr<ReachabilityWatcher> weak = weak_from_this();
    loop->post([weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            // Checked again on delivery, since stop() may have come between the post and this run.
            // The lock is released before the observers run, so they may call the watcher's own
            // methods.
            std::lock_guard lock(self->mutex_);
            if (self->stopped_) {
                return;
            }
        }
        notifyObservers(self);
    });
}

bool ReachabilityWatcher::isLocalNetwork() const {
    std::lock_guard lock(mutex_);
    return localNetwork_;
}

void ReachabilityWatcher::setLocalNetwork(bool localNetwork) {
    std::lock_guard lock(mutex_);
    localNetwork_ = localNetwork;
}

int ReachabilityWatcher::addObserver(Observer observer) {
    Observers& o = observers();
    std::lock_guard lock(o.mutex);
    const int id = ++o.nextId;
    o.byId.insert(id, std::move(observer));
    return id;
}

void ReachabilityWatcher::removeObserver(int id) {
    Observers& o = observers();
    std::lock_guard lock(o.mutex);
    o.byId.remove(id);
}

void ReachabilityWatcher::notifyObservers(const std::shared_ptr<ReachabilityWatcher>& watcher) {
    QList<Observer> current;
    {
        Observers& o = observers();
        std::lock_guard lock(o.mutex);
        // Observers are called from a copy, outside the lock, so they may add or remove observers
        // themselves. One removed while the round is under way can still be called from that copy.
        current = o.byId.values();
    }
    for (const Observer& observer : current) {
        observer(watcher);
    }
}

bool ReachabilityWatcher::concerns(const QByteArray& messages, in_addr_t source) {
    // Read from an aligned copy: the headers are read in place.
    std::vector<nlmsghdr> aligned(size_t(messages.size()) / sizeof(nlmsghdr) + 1);
    std::memcpy(aligned.data(), messages.constData(), size_t(messages.size()));
    int length = int(messages.size());
    for (const nlmsghdr* header = aligned.data(); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        switch (header->nlmsg_type) {
        case RTM_NEWLINK:
        // A link message counts for any source, as its addresses are not compared.
        case RTM_DELLINK:
            return true;
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            // A message too short to hold an ifaddrmsg is skipped before its body is read.
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
                break;
            }
            const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
            if (info->ifa_family != AF_INET) {
                break;
            }
            // Both sides are in network order, so they compare without conversion.
            if (source == htonl(INADDR_ANY) || addressOf(header) == source) {
                return true;
            }
            break;
        }
        default:
            break;
        }
    }
    return false;
}

} // namespace tavmesh::platform
