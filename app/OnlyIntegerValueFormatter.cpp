#include "app/OnlyIntegerValueFormatter.h"

#include <QApplication>
#include <limits>

std::optional<int32_t> OnlyIntegerValueFormatter::ScanInt(const QString& text) {
  const QString trimmed = text.trimmed();
  qsizetype position = 0;
  bool negative = false;
  if (position < trimmed.size() && (trimmed[position] == QLatin1Char('+') || trimmed[position] == QLatin1Char('-'))) {
    negative = trimmed[position] == QLatin1Char('-');
    ++position;
  }
  if (position == trimmed.size()) return std::nullopt;
  int64_t value = 0;
  for (; position < trimmed.size(); ++position) {
    const QChar c = trimmed[position];
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    // Past the 32-bit range the value only needs to stay there.
    if (value <= std::numeric_limits<int32_t>::max()) value = value * 10 + (c.unicode() - '0');
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool OnlyIntegerValueFormatter::isPartialStringValid(const QString& text) {
  if (text.isEmpty()) return true;
  const std::optional<int32_t> value = ScanInt(text);
  return value && *value >= 0;
}

QValidator::State OnlyIntegerValueFormatter::validate(QString& input, int&) const {
  if (isPartialStringValid(input)) return Acceptable;
  QApplication::beep();
  return Invalid;
}
