/*
 * Checks the two layers of UserDefaults, the INI reader behind the fallbacks, the application's
 * own fallback resource and the tool tip delay style. The cases that write settings or files do so
 * in a temporary folder of their own, so the user's real settings stay out of the results.
 * Persistence is tested by opening a second UserDefaults on the file the first one wrote.
 */
#include "app/UserDefaults.h"

#include <gtest/gtest.h>

#include "Common/CommonLib/testing/TempFolder.h"
#include "app/ToolTipDelayStyle.h"
#include "app/testing/QtApplicationEnvironment.h"

namespace {

// Calls with the same folder name the same file, which lets a second object read what the first
// one stored.
std::unique_ptr<QSettings> SettingsIn(const TempFolder& folder) {
  return std::make_unique<QSettings>(QString::fromStdString(folder.File("settings.ini")), QSettings::IniFormat);
}

TEST(UserDefaults, FallbacksAnswerUntilTheUserSetsAValue) {
  const TempFolder folder;
  UserDefaults defaults(SettingsIn(folder));
  EXPECT_FALSE(defaults.objectForKey("maxPSTFileSize").isValid());
  EXPECT_EQ(defaults.integerForKey("maxPSTFileSize"), 0);

  defaults.registerDefaults({{"maxPSTFileSize", 20}, {"other", "x"}});
  // Registering again merges by key: "other" becomes "y", while maxPSTFileSize keeps its 20.
  defaults.registerDefaults({{"other", "y"}});
  EXPECT_EQ(defaults.integerForKey("maxPSTFileSize"), 20);
  EXPECT_EQ(defaults.objectForKey("other").toString(), "y");
  EXPECT_EQ(defaults.integerForKey("other"), 0) << "not a number";

  defaults.setObjectForKey(4, "maxPSTFileSize");
  EXPECT_EQ(defaults.integerForKey("maxPSTFileSize"), 4);
  // Written at once: another reader of the same file sees it, and the fallbacks are not written.
  const UserDefaults reader(SettingsIn(folder));
  EXPECT_EQ(reader.integerForKey("maxPSTFileSize"), 4);
  EXPECT_FALSE(reader.objectForKey("other").isValid());
}

TEST(UserDefaults, DefaultsFromFiles) {
  const TempFolder folder;
  // The comment line is no entry, so two keys remain, and the one inside the section is read with
  // its group as prefix.
  const std::string path = folder.Write("defaults.ini", "; a comment\nmaxPSTFileSize=7\n[group]\nkey=value\n");
  const QVariantMap read = DefaultsFromFile(QString::fromStdString(path));
  EXPECT_EQ(read.size(), 2);
  EXPECT_EQ(read.value("maxPSTFileSize").toLongLong(), 7);
  EXPECT_EQ(read.value("group/key").toString(), "value");
  EXPECT_TRUE(DefaultsFromFile(QString::fromStdString(folder.File("missing.ini"))).isEmpty());
  EXPECT_TRUE(DefaultsFromFile(QString::fromStdString(folder.Path().string())).isEmpty()) << "a folder";
}

TEST(UserDefaults, TheApplicationsFallbacks) {
  const QVariantMap fallbacks = DefaultsFromFile(QString::fromLatin1(kUserDefaultsResource));
  ASSERT_TRUE(fallbacks.contains("maxPSTFileSize"));
  EXPECT_EQ(fallbacks.value("maxPSTFileSize").toLongLong(), 20);
}

TEST(ToolTipDelayStyle, ToolTipsWakeAfterTheChosenDelay) {
  ToolTipDelayStyle chosen(kInitialToolTipDelay);
  EXPECT_EQ(chosen.styleHint(QStyle::SH_ToolTip_WakeUpDelay), 250);
  // A delay of 0 leaves the platform's own hint in force.
  ToolTipDelayStyle platform(0);
  QProxyStyle plain;
  EXPECT_EQ(platform.styleHint(QStyle::SH_ToolTip_WakeUpDelay), plain.styleHint(QStyle::SH_ToolTip_WakeUpDelay));
  // Only the wake-up hint is replaced; the other delay must still match a plain proxy style.
  EXPECT_EQ(chosen.styleHint(QStyle::SH_ToolTip_FallAsleepDelay), plain.styleHint(QStyle::SH_ToolTip_FallAsleepDelay));
}

}  // namespace
