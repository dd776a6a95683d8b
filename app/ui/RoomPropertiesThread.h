#pragma once

namespace sondrel {

// One property report carried to the main thread: the property code and its new value.
class RoomPropertiesThread {
public:
    RoomPropertiesThread(int prop, bool status) : prop_(prop), status_(status) {}
    int prop() const { return prop_; }
    void setProp(int prop) { prop_ = prop; }
    bool status() const { return status_; }
    void setStatus(bool status) { status_ = status; }

private:
    int prop_;
    bool status_;
};

} // namespace sondrel
