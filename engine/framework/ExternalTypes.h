// Types of other layers that the asset interfaces name only through pointers and references:
// the progress and cancel interfaces of the common library, and the PST library's store and
// message, which an asset writes itself into. Declaring them here keeps the interfaces free of
// those layers' headers; the code that calls into them includes the full declarations.
#pragma once

#include "Common/CommonLib/ILogger.h"

namespace ZentrelCommon {
class IProgressPresenter;
class ICancelable;
}  // namespace ZentrelCommon

namespace pstcore {
class pst;
class message;
}  // namespace pstcore
