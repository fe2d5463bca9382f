// The process entry. The start-up steps run in this order, before the application loop starts.
#include <boost/make_shared.hpp>
#include <csignal>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/GMimeStartup.h"
#include "app/ApplicationMain.h"
#include "app/RQXAppInfo.h"
#include "app/UserDefaults.h"

int main(int argc, char* argv[]) {
  // A file grown past the size this process may write (RLIMIT_FSIZE) fails its write with EFBIG,
  // which the export reports as it reports a full disk, instead of ending the process with SIGXFSZ.
  ::signal(SIGXFSZ, SIG_IGN);
  // The application's facts, for any engine code from here on.
  SetAppInfo(AppInfoHolder(), boost::make_shared<RQXAppInfo>());
  // GMime with the parser options of every MIME parse of the process.
  InitializeGMime();
  // The fallback values of the user defaults.
  UserDefaults& defaults = UserDefaults::standardUserDefaults();
  defaults.registerDefaults(DefaultsFromFile(QString::fromLatin1(kUserDefaultsResource)));
  defaults.setObjectForKey(kInitialToolTipDelay, QString::fromLatin1(kInitialToolTipDelayKey));
  return ApplicationMain(argc, argv);
}
