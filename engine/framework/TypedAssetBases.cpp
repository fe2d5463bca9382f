/*
 * Supplies the XML conversion of four asset bases as overrides that throw std::runtime_error at
 * once, without touching the stream, the cancel object or the logger. A caller that reaches one of
 * them gets an exception, not an OperationResultCode to test.
 */
#include "engine/framework/TypedAssetBases.h"

#include <stdexcept>

namespace ZentrelMIMEEngineCommon {

OperationResultCode ContactAssetBase::ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                   const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  throw std::runtime_error("ContactAssetBase::ConvertToXML : Not Implemented.");
}

OperationResultCode CalendarAssetBase::ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                    const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  throw std::runtime_error("CalendarAssetBase::ConvertToXML : Not Implemented.");
}

// The text names no class, and the journal base throws the same one, so what() alone doesn't tell
// which of the two was called.
OperationResultCode TaskAssetBase::ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  throw std::runtime_error("Implement in derived class.");
}

OperationResultCode JournalAssetBase::ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                   const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  throw std::runtime_error("Implement in derived class.");
}

}  // namespace ZentrelMIMEEngineCommon
