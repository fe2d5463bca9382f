/*
 * Checks which object the singleton pointer names as objects wake and go, and that the dictionary
 * is live and is emptied by waking and by a reset. The first test needs a process in which no
 * awakened object is still alive.
 */
#include "app/AppStateData.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/testing/QtApplicationEnvironment.h"

namespace {

TEST(AppStateData, SingletonIsTheLastAwakenedObject) {
  ASSERT_EQ(AppStateData::getSingleton(), nullptr) << "nothing before the main window's objects are made";
  {
    AppStateData first;
    EXPECT_EQ(AppStateData::getSingleton(), nullptr);
    first.awakeFromNib();
    EXPECT_EQ(AppStateData::getSingleton(), &first);
    EXPECT_EQ(AppStateData::getSingleton(), &first);
    {
      AppStateData second;
      second.awakeFromNib();
      EXPECT_EQ(AppStateData::getSingleton(), &second);
    }
    // The pointer becomes null here and does not fall back to the first object, although that one
    // is still alive.
    EXPECT_EQ(AppStateData::getSingleton(), nullptr) << "an object that goes is no longer handed out";
  }
  EXPECT_EQ(AppStateData::getSingleton(), nullptr);
}

TEST(AppStateData, StateKeys) {
  AppStateData state;
  state.awakeFromNib();
  QVariantMap& data = state._stateData();
  EXPECT_TRUE(data.isEmpty());
  EXPECT_FALSE(data.value(kSourceFormatKey).isValid()) << "a key never written reads as nothing";
  // An invalid QVariant also converts to 0, so toInt alone cannot tell a missing key from a stored
  // 0.
  EXPECT_EQ(data.value(kSourceFormatKey).toInt(), 0);

  data[kSourceFormatKey] = 6;
  data[kExportPath] = QStringLiteral("/home/ann/Exported PST Files");
  EXPECT_EQ(state._stateData().value(kSourceFormatKey).toInt(), 6) << "callers write the live dictionary";

  state.awakeFromNib();
  EXPECT_TRUE(state._stateData().isEmpty()) << "waking gives a new, empty dictionary";
  data[kMergeContacts] = true;
  state.resetData();
  EXPECT_TRUE(state._stateData().isEmpty());

  const auto window = std::make_unique<QWidget>();
  state.setMainWindow(window.get());
  EXPECT_EQ(state._mainWindow(), window.get());
}

}  // namespace
