// Test support: one QApplication for the whole test program, made before the first test and
// destroyed after the last. The tests draw offscreen, whatever display there is.
// Include this header in every test file that needs the application object.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

class QtApplicationEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "app_ui_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

inline testing::Environment* const kQtApplicationEnvironment =
    testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);
