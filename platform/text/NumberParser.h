#pragma once

#include <QString>
#include <compare>
#include <memory>
#include <optional>
#include <variant>

namespace tavmesh::platform {

// ICU number parsing with the default locale's settings; the whole text must be consumed.
// One object serves one thread.
class NumberParser {
public:
    // Integers stay exact; other numbers are doubles.
    using Number = std::variant<qint64, double>;

    NumberParser();
    ~NumberParser();
    NumberParser(const NumberParser&) = delete;
    NumberParser& operator=(const NumberParser&) = delete;

    std::optional<Number> parse(const QString& text) const;

    // By value; a NaN is unordered against everything.
    static std::partial_ordering compare(const Number& a, const Number& b);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tavmesh::platform
