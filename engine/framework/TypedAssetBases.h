// The bases of the contact, calendar event, task, note and journal assets: the name and the
// description (and, for contacts and events, an identifier) over members the derived classes fill,
// and the XML conversion that no item of these kinds supports. The e-mail base, whose description
// is made from the item's subject and date, is EmailAssetBase.
#pragma once

#include <string>

#include "engine/framework/IAsset.h"

namespace ZentrelMIMEEngineCommon {

class ContactAssetBase : public IContactAsset {
 public:
  std::string GetID() override { return id; }
  std::wstring GetName() override { return name; }
  std::wstring GetDescription() override { return description; }
  // Throws std::runtime_error "ContactAssetBase::ConvertToXML : Not Implemented.".
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

 protected:
  ContactAssetBase() = default;

  std::wstring name;
  std::wstring description;
  std::string id;
};

class CalendarAssetBase : public ICalendarEventAsset {
 public:
  std::string GetID() override { return id; }
  std::wstring GetName() override { return name; }
  std::wstring GetDescription() override { return description; }
  // Throws std::runtime_error "CalendarAssetBase::ConvertToXML : Not Implemented.".
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

 protected:
  CalendarAssetBase() = default;

  std::wstring name;
  std::wstring description;
  std::string id;
};

class TaskAssetBase : public ITaskAsset {
 public:
  std::wstring GetName() override { return name; }
  std::wstring GetDescription() override { return description; }
  // Throws std::runtime_error "Implement in derived class.".
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

 protected:
  TaskAssetBase() = default;

  std::wstring name;
  std::wstring description;
};

// Leaves ConvertToXML to the derived class.
class NoteAssetBase : public INoteAsset {
 public:
  std::wstring GetName() override { return name; }
  std::wstring GetDescription() override { return description; }

 protected:
  NoteAssetBase() = default;

  std::wstring name;
  std::wstring description;
};

class JournalAssetBase : public IJournalAsset {
 public:
  std::wstring GetName() override { return name; }
  std::wstring GetDescription() override { return description; }
  // Throws std::runtime_error "Implement in derived class.".
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

 protected:
  JournalAssetBase() = default;

  std::wstring name;
  std::wstring description;
};

}  // namespace ZentrelMIMEEngineCommon
