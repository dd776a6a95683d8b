/*
 * Turns a whole text into a 64-bit integer or a double. parse first tries plainInteger, which
 * reads short runs of ASCII digits itself, and hands other texts to the ICU formatter that the
 * constructor made for the default locale of that moment. Without a formatter, plain integers
 * still parse and everything else gives nothing. compare then orders two results, whichever kinds
 * they hold.
 */
#include "platform/text/NumberParser.h"

#include <unicode/fmtable.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace tavmesh::platform {

struct NumberParser::Impl {
    std::unique_ptr<icu::NumberFormat> format;
};

NumberParser::NumberParser() : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
    if (U_SUCCESS(status) && format) {
        format->setLenient(false);
        impl_->format = std::move(format);
    }
}

// Defined here because deleting impl_ needs the complete Impl, which the header only declares.
NumberParser::~NumberParser() = default;

namespace {

// Plain integers ("12", "-3") read the same on every locale; they skip the formatter.
constexpr qsizetype kMaxPlainDigits = 18;

// No value means "not of this form", and the caller goes on to ICU. For "-12" start is 1 and two
// digits are left, so the loop builds 12 and the return negates it; a lone "-" has no digits.
std::optional<qint64> plainInteger(const QString& text) {
    const qsizetype start = text.startsWith(u'-') ? 1 : 0;
    const qsizetype digits = text.size() - start;
    // Eighteen digits give at most 999999999999999999, well below the qint64 limit of about
    // 9.22e18, so the loop needs no overflow check.
    if (digits < 1 || digits > kMaxPlainDigits) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (qsizetype i = start; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        value = value * 10 + (c - u'0');
    }
    return start ? -value : value;
}

} // namespace

std::optional<NumberParser::Number> NumberParser::parse(const QString& text) const {
    if (const std::optional<qint64> plain = plainInteger(text)) {
        return Number(*plain);
    }
    if (!impl_->format || text.isEmpty()) {
        return std::nullopt;
    }
    const icu::UnicodeString input(reinterpret_cast<const UChar*>(text.utf16()),
                                   static_cast<int32_t>(text.size()));
    icu::Formattable result;
    icu::ParsePosition position(0);
    impl_->format->parse(input, result, position);
    // ICU may stop early and still report success: "12abc" ends at index 2 of 5 and is refused
    // here.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    switch (result.getType()) {
    case icu::Formattable::kLong:
    case icu::Formattable::kInt64: {
        const qint64 value = result.getInt64(status);
        if (U_SUCCESS(status)) {
            return Number(value);
        }
        break;
    }
    case icu::Formattable::kDouble: {
        const double value = result.getDouble(status);
        if (U_SUCCESS(status)) {
            return Number(value);
        }
        break;
    }
    default:
        break;
    }
    return std::nullopt;
}

std::partial_ordering NumberParser::compare(const Number& a, const Number& b) {
    if (std::holds_alternative<qint64>(a) && std::holds_alternative<qint64>(b)) {
        return std::get<qint64>(a) <=> std::get<qint64>(b);
    }
    // A mixed pair is compared as doubles, so integers beyond 2^53 may round: 9007199254740993 is
    // equivalent to 9007199254740992.0.
    const auto toDouble = [](const Number& n) {
        return std::holds_alternative<qint64>(n) ? static_cast<double>(std::get<qint64>(n))
                                                 : std::get<double>(n);
    };
    return toDouble(a) <=> toDouble(b);
}

} // namespace tavmesh::platform
