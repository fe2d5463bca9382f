/*
 * Turns typed text into a bounded whole number or nothing, and bases the validator's verdict on
 * that one parse, so field and callers agree.
 */
#include "app/OnlyIntegerValueFormatter.h"

std::optional<int32_t> OnlyIntegerValueFormatter::WholeNumber(const QString& text, int32_t largest) {
  const QString trimmed = text.trimmed();
  qsizetype position = 0;
  if (position < trimmed.size() && trimmed[position] == QLatin1Char('+')) ++position;
  // Blank text or a lone "+" ends here, so spaces alone are refused although an empty text is
  // valid.
  if (position == trimmed.size()) return std::nullopt;
  int64_t value = 0;
  for (; position < trimmed.size(); ++position) {
    const QChar c = trimmed[position];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    value = value * 10 + (c.unicode() - '0');
    // Testing after each digit keeps `value` far inside 64 bits: with a largest of 50, "512" stops
    // at 51.
    if (value > largest) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

bool OnlyIntegerValueFormatter::isPartialStringValid(const QString& text, int32_t largest) {
  return text.isEmpty() || WholeNumber(text, largest).has_value();
}

QValidator::State OnlyIntegerValueFormatter::validate(QString& input, int&) const {
  return isPartialStringValid(input, largest_) ? Acceptable : Intermediate;
}
