/*
 * Exercises the registry mostly on local instances, so no test leaves providers behind in the
 * process-wide one. The fake providers append their names to a vector that belongs to the test,
 * which makes the order of enumeration visible.
 */
#include "engine/framework/AuthenticationUIProvider.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

namespace {

using ZentrelMIMEEngineCommon::AuthenticationUIProvider;
using ZentrelMIMEEngineCommon::IAuthenticationUI;

class NamedUI : public IAuthenticationUI {
 public:
  NamedUI(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}
  int OnEnumerate() override {
    calls_->push_back(name_);
    return 0;
  }

 private:
  std::string name_;
  // Not owned: the vector must outlive any enumeration of this provider.
  std::vector<std::string>* calls_;
};

TEST(AuthenticationUIProvider, TheFirstRegistrationOfANameStays) {
  AuthenticationUIProvider registry;
  std::vector<std::string> calls;
  const auto first = boost::make_shared<NamedUI>("first", &calls);
  const auto second = boost::make_shared<NamedUI>("second", &calls);
  EXPECT_EQ(registry.RegisterProvider("a", first), AuthenticationUIProvider::kRegistered);
  EXPECT_EQ(registry.RegisterProvider("a", second), AuthenticationUIProvider::kNameTaken);
  EXPECT_EQ(registry.GetProvider("a"), first);
}

TEST(AuthenticationUIProvider, NamesWithoutAProviderGetTheDefault) {
  AuthenticationUIProvider registry;
  std::vector<std::string> calls;
  const auto fallback = boost::make_shared<NamedUI>("default", &calls);
  EXPECT_EQ(registry.GetProvider("never"), nullptr) << "no default yet";
  // An empty pointer still takes the name and counts as registered, yet looking it up yields the
  // default, just as for an unknown name.
  EXPECT_EQ(registry.RegisterProvider("empty", nullptr), AuthenticationUIProvider::kRegistered);
  EXPECT_EQ(registry.SetDefaultProvider(fallback), 0);
  EXPECT_EQ(registry.GetProvider("empty"), fallback);
  EXPECT_EQ(registry.GetProvider("never"), fallback);
  registry.SetDefaultProvider(nullptr);
  EXPECT_EQ(registry.GetProvider("never"), nullptr);
}

TEST(AuthenticationUIProvider, ForEachProviderEnumeratesInNameOrder) {
  AuthenticationUIProvider registry;
  std::vector<std::string> calls;
  registry.ForEachProvider();
  EXPECT_TRUE(calls.empty());
  for (const char* name : {"b", "ab", "a", "B"})
    registry.RegisterProvider(name, boost::make_shared<NamedUI>(name, &calls));
  // The entry without a provider is skipped during enumeration, so four names are expected from
  // five registrations.
  registry.RegisterProvider("c", nullptr);
  registry.ForEachProvider();
  // Byte-wise, "B" (0x42) sorts before "a" (0x61), and "a" comes before "ab" because it is a
  // prefix of it.
  EXPECT_EQ(calls, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

TEST(AuthenticationUIProvider, OneRegistryServesTheProcess) {
  EXPECT_EQ(&AuthenticationUIProvider::Instance(), &AuthenticationUIProvider::Instance());
}

}  // namespace
