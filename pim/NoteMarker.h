#pragma once

#include <QString>

namespace tavmesh {

// Put in front of the note of every contact and event the middleware writes, so that they can be
// told from the user's own.
inline const QString kNoteMarker = QString::fromUtf8("#tav\n");

} // namespace tavmesh
