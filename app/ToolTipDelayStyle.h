// The application's style: the platform's own, with tool tips shown after a delay the
// application chooses.
#pragma once

#include <QProxyStyle>

class ToolTipDelayStyle : public QProxyStyle {
 public:
  // A delay of 0 or less keeps the platform's delay.
  explicit ToolTipDelayStyle(int delayMilliseconds) : delay_(delayMilliseconds) {}

  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override {
    if (hint == SH_ToolTip_WakeUpDelay && delay_ > 0) return delay_;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

 private:
  int delay_;
};
