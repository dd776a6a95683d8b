#pragma once

#include <QList>
#include <QString>

namespace tavmesh {

// One IPv4 address of one interface. A value: lists of them are handed out as copies.
class NetAddressInfo {
public:
    // compare() bits.
    static constexpr int kOtherName = 2;
    static constexpr int kOtherAddress = 1;

    NetAddressInfo() = default;
    NetAddressInfo(const QString& name, const QString& ipaddr) : name_(name), ipaddr_(ipaddr) {}

    const QString& name() const { return name_; }
    void setName(const QString& name) { name_ = name; }
    // Dotted decimal.
    const QString& ipaddr() const { return ipaddr_; }
    void setIpaddr(const QString& ipaddr) { ipaddr_ = ipaddr; }

    // 0 for the same interface with the same address; kOtherName and kOtherAddress or-ed otherwise.
    int compare(const NetAddressInfo& other) const {
        return (name_ != other.name_ ? kOtherName : 0) | (ipaddr_ != other.ipaddr_ ? kOtherAddress : 0);
    }
    bool operator==(const NetAddressInfo& other) const { return compare(other) == 0; }

private:
    QString name_;
    QString ipaddr_;
};

using NetAddressInfoList = QList<NetAddressInfo>;

} // namespace tavmesh
