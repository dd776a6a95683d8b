#pragma once

namespace tavmesh::platform {

// What this device can compose. Here: mail, when the desktop's mail hand-off is installed; text
// messages never, since a desktop has no way to send them.
class ComposerSupport {
public:
    virtual ~ComposerSupport() = default;

    virtual bool canSendText() const { return false; }
    virtual bool canSendMail() const;
};

} // namespace tavmesh::platform
