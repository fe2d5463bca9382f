// The process-wide registry of authentication user-interface providers by name, with a default
// provider for names that have none. Every operation takes the registry's lock; providers are
// called without it.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <map>
#include <string>

namespace ZentrelMIMEEngineCommon {

// What a provider offers the registry.
class IAuthenticationUI {
 public:
  virtual ~IAuthenticationUI() = default;
  // Called once for each registered provider by AuthenticationUIProvider::ForEachProvider; the
  // result is not used.
  virtual int OnEnumerate() = 0;
};

class AuthenticationUIProvider {
 public:
  // RegisterProvider's results.
  static constexpr int kNameTaken = 2;
  static constexpr int kRegistered = 3;

  AuthenticationUIProvider() = default;
  AuthenticationUIProvider(const AuthenticationUIProvider&) = delete;
  AuthenticationUIProvider& operator=(const AuthenticationUIProvider&) = delete;

  // The registry of the process, made on first use.
  static AuthenticationUIProvider& Instance();

  // kRegistered when `name` was new and now has `provider` (even an empty one); kNameTaken,
  // changing nothing, when it was registered before: the first registration stays.
  int RegisterProvider(const std::string& name, const boost::shared_ptr<IAuthenticationUI>& provider);

  // Replaces the default provider; an empty pointer clears it. Returns 0.
  int SetDefaultProvider(const boost::shared_ptr<IAuthenticationUI>& provider);

  // The provider registered under `name` when there is one and it is not empty, else the default
  // provider (possibly empty).
  boost::shared_ptr<IAuthenticationUI> GetProvider(const std::string& name);

  // Calls OnEnumerate on every registered provider in byte-wise order of their names, on a copy of
  // the registry taken first, so a provider may register others meanwhile.
  void ForEachProvider();

 private:
  boost::recursive_mutex lock_;
  std::map<std::string, boost::shared_ptr<IAuthenticationUI>> providers_;
  boost::shared_ptr<IAuthenticationUI> defaultProvider_;
};

}  // namespace ZentrelMIMEEngineCommon
