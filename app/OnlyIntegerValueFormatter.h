// The guard of the maximum-PST-size field: the text may be empty or one whole number that is not
// negative. Anything else sounds the beep and the keystroke is refused.
#pragma once

#include <QString>
#include <QValidator>
#include <cstdint>
#include <optional>

class OnlyIntegerValueFormatter : public QValidator {
 public:
  using QValidator::QValidator;

  // The whole number that fills `text`: white space around it is passed over, a sign may lead,
  // and a number beyond 32 bits reads as the largest (or smallest) 32-bit value. None when
  // anything else is in the text.
  static std::optional<int32_t> ScanInt(const QString& text);
  // True for an empty text or one whole number that is not negative.
  static bool isPartialStringValid(const QString& text);

  // Acceptable, or Invalid with the beep.
  State validate(QString& input, int& position) const override;
};
