/*
 * Answers whether mail can be composed by asking a freshly made DesktopMail each time.
 */
#include "platform/compose/ComposerSupport.h"

#include "platform/compose/DesktopMail.h"

namespace tavmesh::platform {

bool ComposerSupport::canSendMail() const {
    return DesktopMail().isAvailable();
}

} // namespace tavmesh::platform
