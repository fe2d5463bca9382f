/*
 * Keeps the providers in a sorted map and the fallback in a separate pointer, both behind one
 * recursive mutex. Lookups hand out shared pointers, so a caller's provider stays alive after the
 * registry drops it as the default. Enumeration works from a copy of the map.
 */
#include "engine/framework/AuthenticationUIProvider.h"

namespace ZentrelMIMEEngineCommon {

AuthenticationUIProvider& AuthenticationUIProvider::Instance() {
  static AuthenticationUIProvider instance;
  return instance;
}

int AuthenticationUIProvider::RegisterProvider(const std::string& name,
                                               const boost::shared_ptr<IAuthenticationUI>& provider) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  // emplace leaves an existing entry alone and reports false in `second`, so a taken name keeps
  // its first provider even when that one is empty.
  return providers_.emplace(name, provider).second ? kRegistered : kNameTaken;
}

int AuthenticationUIProvider::SetDefaultProvider(const boost::shared_ptr<IAuthenticationUI>& provider) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  defaultProvider_ = provider;
  return 0;
}

boost::shared_ptr<IAuthenticationUI> AuthenticationUIProvider::GetProvider(const std::string& name) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  const auto entry = providers_.find(name);
  return entry != providers_.end() && entry->second ? entry->second : defaultProvider_;
}

void AuthenticationUIProvider::ForEachProvider() {
  std::map<std::string, boost::shared_ptr<IAuthenticationUI>> providers;
  {
    boost::recursive_mutex::scoped_lock guard(lock_);
    providers = providers_;
  }
  for (const auto& [name, provider] : providers) {
    if (provider) provider->OnEnumerate();
  }
}

}  // namespace ZentrelMIMEEngineCommon
