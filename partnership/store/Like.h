#pragma once

#include <QStringView>

namespace tavmesh {

// The "like" comparison of fetches: the whole text, case included, where "*" in the pattern stands
// for any run of characters and "?" for any one. No other character is special.
bool likeMatches(QStringView text, QStringView pattern);

} // namespace tavmesh
