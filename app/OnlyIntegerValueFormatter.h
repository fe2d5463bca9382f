// The guard of the maximum-PST-size field: the text may be empty (no limit) or one whole number
// from 0 to a largest value. Any other text is kept as typed, so that the field never shows a
// number the user did not type (a refused "." would turn "1.5" into 15, a refused "-" would turn
// "-5" into 5); it is reported as not acceptable, and the window says why.
#pragma once

#include <QString>
#include <QValidator>
#include <cstdint>
#include <optional>

class OnlyIntegerValueFormatter : public QValidator {
 public:
  // REQUIRES: `largest` >= 0.
  OnlyIntegerValueFormatter(int32_t largest, QObject* parent = nullptr) : QValidator(parent), largest_(largest) {}

  // The whole number that fills `text`: white space around it is passed over and a "+" may lead.
  // None for anything else, and for a number above `largest`.
  static std::optional<int32_t> WholeNumber(const QString& text, int32_t largest);
  // True for an empty text or a WholeNumber.
  static bool isPartialStringValid(const QString& text, int32_t largest);

  // Acceptable, or Intermediate: the text stays as typed.
  State validate(QString& input, int& position) const override;

 private:
  const int32_t largest_;
};
