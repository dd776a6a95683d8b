#include "platform/text/DateParser.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace tavmesh::platform {

struct DateParser::Impl {
    std::unique_ptr<icu::SimpleDateFormat> format;
};

namespace {

icu::UnicodeString toUnicode(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
}

} // namespace

DateParser::DateParser(const QString& pattern) : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    auto format =
        std::make_unique<icu::SimpleDateFormat>(toUnicode(pattern), icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) {
        return;
    }
    format->setLenient(false);
    // Strict also in what ICU would otherwise forgive: blanks, fewer literal characters,
    // numeric forms of text fields, other patterns of the locale.
    format->setBooleanAttribute(UDAT_PARSE_ALLOW_WHITESPACE, false, status);
    format->setBooleanAttribute(UDAT_PARSE_ALLOW_NUMERIC, false, status);
    format->setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
    format->setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
    if (U_SUCCESS(status)) {
        impl_->format = std::move(format);
    }
}

DateParser::~DateParser() = default;

std::optional<double> DateParser::parse(const QString& text) const {
    if (!impl_->format || text.isEmpty()) {
        return std::nullopt;
    }
    // The default time zone may have changed since this parser was made.
    impl_->format->adoptTimeZone(icu::TimeZone::createDefault());
    const icu::UnicodeString input = toUnicode(text);
    icu::ParsePosition position(0);
    const UDate date = impl_->format->parse(input, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) {
        return std::nullopt;
    }
    // ICU still skips blanks before numeric fields and takes short digit runs; the text must be
    // exactly the form the pattern writes.
    icu::UnicodeString written;
    impl_->format->format(date, written);
    if (written != input) {
        return std::nullopt;
    }
    return date;
}

} // namespace tavmesh::platform
