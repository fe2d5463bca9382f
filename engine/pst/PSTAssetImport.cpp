// PSTAssetFolder::ImportAsset: one item of an export written as a new message of the folder.
#include <boost/pointer_cast.hpp>
#include <functional>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/ItemStop.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTAssets.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/subfolder.h"
#include "pst/ndb/db_context.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using Conversion = std::function<ItemResult(pstcore::pst*, const boost::shared_ptr<pstcore::message>&)>;

// The asset's conversion through the interface of its type, in a message of `messageClass`;
// empty for a type without a message class or an asset without that interface.
template <class Typed>
Conversion ConversionOf(const boost::shared_ptr<IAsset>& asset,
                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const boost::shared_ptr<Typed> typed = boost::dynamic_pointer_cast<Typed>(asset);
  if (!typed) return {};
  return [typed, cancelable, logger](pstcore::pst* file, const boost::shared_ptr<pstcore::message>& target) {
    return typed->ConvertToPST(file, target, cancelable, logger);
  };
}

Conversion ConversionFor(const boost::shared_ptr<IAsset>& asset, std::wstring& messageClass,
                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                         const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  switch (asset->GetAssetType()) {
    case kAssetEmail:
      messageClass = L"IPM.Note";
      return ConversionOf<IEmailAsset>(asset, cancelable, logger);
    case kAssetContact:
      messageClass = L"IPM.Contact";
      return ConversionOf<IContactAsset>(asset, cancelable, logger);
    case kAssetCalendarEvent:
      messageClass = L"IPM.Appointment";
      return ConversionOf<ICalendarEventAsset>(asset, cancelable, logger);
    case kAssetTask:
      messageClass = L"IPM.Task";
      return ConversionOf<ITaskAsset>(asset, cancelable, logger);
    case kAssetNote:
      messageClass = L"IPM.StickyNote";
      return ConversionOf<INoteAsset>(asset, cancelable, logger);
    case kAssetJournalEntry:
      messageClass = L"IPM.Activity";
      return ConversionOf<IJournalAsset>(asset, cancelable, logger);
    case kAssetOtherPSTItem:
      // An item of a PST file of no kind the engine knows: only its copy, which gives it its class.
      return ConversionOf<OtherPSTItemBase>(asset, cancelable, logger);
    default:
      return {};
  }
}

// A copied message whose source has no class or flags gets them as a message of the writer's
// does: the class of its asset's type ("IPM.Note" for an item of no kind), and no flag set but
// the one of an associated message.
void GiveClassAndFlags(pstcore::message& message, const std::wstring& messageClass) {
  pstcore::property_bag& bag = message.get_property_bag();
  if (!bag.prop_exists(pstcore::tag_message_class)) {
    message.write_prop(pstcore::tag_message_class, messageClass.empty() ? std::wstring(L"IPM.Note") : messageClass);
  }
  if (!bag.prop_exists(pstcore::tag_message_flags)) {
    const bool associated = pstcore::is_associated_message(message.get_id());
    message.write_prop(pstcore::tag_message_flags, static_cast<int32_t>(associated ? pstcore::msgflag_associated : 0));
  }
}

// What the file keeps of a copied message for the members of the distribution lists copied into
// it: each contact and list by the node it was copied from.
void NoteCopy(PSTAssetStore& store, const PSTMessageCopy& copy, pstcore::message& written) {
  const PSTItemSource* source = copy.ItemSource();
  pstcore::property_bag& bag = written.get_property_bag();
  if (source == nullptr || pstcore::is_associated_message(written.get_id()) ||
      !bag.prop_exists(pstcore::tag_message_class)) {
    return;
  }
  const std::wstring messageClass = pstcore::const_property_object::read_prop_wstring(bag, pstcore::tag_message_class);
  const bool list = messageClass.starts_with(L"IPM.DistList");
  if (!list && !messageClass.starts_with(L"IPM.Contact")) return;
  const std::vector<uint8_t> sourceKey = source->SourceRecordKey();
  if (!sourceKey.empty()) store.NoteCopiedItem(sourceKey, source->SourceNode(), written.get_id(), list);
}

}  // namespace

void RemoveUnwrittenMessage(pstcore::folder& folder, const pstcore::message& message) {
  pstcore::table& contents = pstcore::ContentsTableOf(folder, message.get_id());
  contents->delete_row(contents->lookup_row(message.get_id()));
  if (pstcore::is_associated_message(message.get_id())) {
    // No count of the folder holds an associated message.
    contents->save();
    pstcore::DeleteMessageNode(message);
    return;
  }
  pstcore::property_bag& bag = folder.get_property_bag();
  const uint32_t count = bag.get_value_4(pstcore::tag_content_count);
  if (count > 0) folder.set_content_count(count - 1);
  const uint32_t unread = bag.get_value_4(pstcore::tag_content_unread_count);
  if (!message.get_read_state() && unread > 0) folder.set_unread_count(unread - 1);
  contents->save();
  bag.get_node()->save();
  pstcore::DeleteMessageNode(message);
}

AssetOperationResult PSTAssetFolder::ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                 const std::string&) {
  const boost::shared_ptr<PSTAssetStore> store = LockStore();
  const boost::shared_ptr<pstcore::pst> file = store ? store->GetPSTFile() : nullptr;
  const boost::shared_ptr<pstcore::folder> pstFolder = file ? GetPSTFolder() : nullptr;
  if (!pstFolder || !asset) return {kImportFailed, "", ""};

  ItemResult written(kOperationFailed);
  std::wstring messageClass;
  const boost::shared_ptr<PSTMessageCopy> copy = boost::dynamic_pointer_cast<PSTMessageCopy>(asset);
  if (const Conversion convert = ConversionFor(asset, messageClass, cancelable, logger)) {
    // Committed once, when written. A copy writes its source's class, times, flags and search key,
    // an associated item as an associated message.
    const boost::shared_ptr<pstcore::message> message =
        !copy ? pstcore::CreatePSTMessage(pstFolder, messageClass, pstcore::message_commit::by_caller)
        : (asset->GetAssetFlags() & kAssetFlagAssociated) != 0 ? pstcore::CreateUnstampedAssociatedMessage(pstFolder)
                                                               : pstcore::CreateUnstampedPSTMessage(pstFolder);
    // An exception of the item's conversion fails that item only; the message is given up whole.
    try {
      // The message's saves (its values, tables and attachments, and its own) are one save: the
      // trees are put aside once per message, not once per save, and a save that fails undoes
      // the message's saves before it too.
      pstcore::save_scope scope(*message->get_db());
      written = convert(file.get(), message);
      if (written.Written()) {
        if (copy) GiveClassAndFlags(*message, messageClass);
        pstcore::WriteEmbeddedMessageObjects(*message);
      }
      scope.complete();
    } catch (const ItemStopped&) {
      // The stop was asked while the item was written: given up like a failed one, but neither
      // written nor failed.
      written = ItemResult(kOperationAborted);
    } catch (const std::exception& e) {
      written = ItemResult::Failed(L"Exception occurred during conversion - " +
                                   ZentrelStringUtilities::UTF8ToWString(e.what()));
    } catch (...) {
      // Of no kind the interfaces name: the message is given up, and the exception goes on to the
      // export's edge, which ends the export.
      RemoveUnwrittenMessage(*pstFolder, *message);
      throw;
    }
    if (!written.Written()) {
      RemoveUnwrittenMessage(*pstFolder, *message);
    } else if (copy) {
      NoteCopy(*store, *copy, *message);
    }
  }

  if (written.Written()) store->NoteItemWritten(asset->GetSize());
  if (file->get_db()->has_many_pending_writes() || (written.Written() && store->ItemSaveDue())) {
    if (presenter) presenter->PostMessage(L"Writing data to disk.");
    // The folder's rows and counts go with the messages they describe.
    store->SaveFolder(*pstFolder);
    store->CommitFile();
  } else {
    file->get_db()->write_ahead();
  }

  AssetOperationResult result = ImportResultOf(written);
  if (result.code == kImportWritten && store->IsFull()) result.code = kImportWrittenSizeLimitReached;
  return result;
}

}  // namespace ZentrelMIMEEngineCommon
