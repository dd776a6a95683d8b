#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace tavmesh::platform {

// Strict ICU date parsing of one fixed pattern in the default time zone and locale: the whole
// text must be consumed and every field must be in range. One object serves one thread.
class DateParser {
public:
    explicit DateParser(const QString& pattern);
    ~DateParser();
    DateParser(const DateParser&) = delete;
    DateParser& operator=(const DateParser&) = delete;

    // Milliseconds since 1970-01-01 00:00 UTC, or nothing when the text does not parse.
    std::optional<double> parse(const QString& text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tavmesh::platform
