// Types of other layers that the asset interfaces name: the logger, progress and cancel
// interfaces of the common library, and the PST library's store and message, which an asset writes
// itself into. The PST types are only declared, which keeps the interfaces free of that layer's
// headers; the code that calls into them includes the full declarations.
#pragma once

#include "Common/CommonLib/ICancelable.h"
#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"

namespace pstcore {
class pst;
class message;
}  // namespace pstcore
