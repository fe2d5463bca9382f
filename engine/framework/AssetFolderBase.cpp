#include "engine/framework/AssetFolderBase.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <stdexcept>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/ZTNotificationCenter.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::URLEscape;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

namespace {

// Folds only the ASCII letters a to z, as toupper of the classic C locale does.
uint32_t FoldedCode(wchar_t c) {
  const uint32_t code = static_cast<uint32_t>(c);
  return (code >= 'a' && code <= 'z') ? code - ('a' - 'A') : code;
}

// The text after the last "/" of a path; "." for a path ending in "/".
std::string FileNamePart(const std::string& path) {
  if (path.empty()) return path;
  if (path.back() == '/') return ".";
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The diagnostic line of a UID that a sibling of the folder `name` already carries: the folder
// keeps `kept`.
void SayUIDTaken(const std::wstring& name, const std::string& uid, const std::string& kept) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: AssetFolderBase::SetUID - a sibling of folder %s already carries UID %s; kept %s\n",
                      WStringToUTF8(name).c_str(), uid.c_str(), kept.c_str());
}

}  // namespace

bool FolderNameLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) { return FoldedCode(x) < FoldedCode(y); });
}

bool FolderNamesEqual(const std::wstring& a, const std::wstring& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](wchar_t x, wchar_t y) { return FoldedCode(x) == FoldedCode(y); });
}

template <class Pointer>
std::vector<Pointer> AssetFolderBase::CopySubFolders() {
  boost::recursive_mutex::scoped_lock guard(lock_);
  LoadSubFolders();
  return {children_.begin(), children_.end()};
}

template <class Change, class Undo>
bool AssetFolderBase::ChangeKey(const Change& change, const Undo& undo) {
  if (const boost::shared_ptr<AssetFolderBase> parent = ParentBase()) {
    boost::recursive_mutex::scoped_lock guard(parent->lock_);
    const auto self = parent->children_.find(uid_);
    if (self != parent->children_.end() && self->get() == this) {
      // On a clash the index calls `undo`, which restores the keys, and keeps the folder in place.
      return parent->children_.modify(
          self, [&](const boost::shared_ptr<AssetFolderBase>&) { change(); },
          [&](const boost::shared_ptr<AssetFolderBase>&) { undo(); });
    }
  }
  change();
  return true;
}

AssetFolderBase::AssetFolderBase(const std::wstring& name, const std::string& sourcePath,
                                 const boost::weak_ptr<IAssetStore>& store, const boost::weak_ptr<IAssetFolder>& parent,
                                 uint8_t flag)
    : name_(name.empty() ? UTF8ToWString(FileNamePart(sourcePath)) : name),
      folderType_(parent.expired() ? kFolderStoreRoot : kFolderPlain),
      sourcePath_(sourcePath),
      store_(store),
      parent_(parent),
      constructionFlag_(flag) {
  // The folder follows its full path from the start: this gives it the default UID of that path.
  UpdateFullPath();
}

AssetFolderBase::~AssetFolderBase() = default;

std::string AssetFolderBase::DefaultUID(const std::wstring& fullPath) { return URLEscape(WStringToUTF8(fullPath)); }

uint64_t AssetFolderBase::GetSenderTypeID() const { return FolderSenderTypeID(); }

AssetFolderType AssetFolderBase::GetFolderType() const { return folderType_; }

int64_t AssetFolderBase::GetUnitCount() const { return unitCount_; }

int32_t AssetFolderBase::GetReserved1() const { return 0; }

boost::shared_ptr<void> AssetFolderBase::GetReserved2() const { return {}; }

std::wstring AssetFolderBase::GetName() const { return name_; }

std::wstring AssetFolderBase::GetDisplayName() const { return name_; }

std::wstring AssetFolderBase::GetFullPath() const {
  // Built from the names on the way up rather than kept: a tree n deep would otherwise hold n * n / 2
  // names. The walk goes up a list of its own, as deep as the tree.
  std::vector<const AssetFolderBase*> chain{this};
  std::wstring path;
  for (;;) {
    const boost::shared_ptr<IAssetFolder> parent = chain.back()->parent_.lock();
    if (!parent) {
      // A root's path does not depend on its name.
      path = L"/";
      chain.pop_back();
      break;
    }
    const auto* base = dynamic_cast<const AssetFolderBase*>(parent.get());
    if (base == nullptr) {
      path = parent->GetFullPath();
      break;
    }
    chain.push_back(base);
  }
  for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) {
    const std::wstring& name = (*folder)->pathName_;
    if (name.empty()) continue;
    if (path.empty() || path.back() != L'/') path += L'/';
    path += name;
  }
  return path;
}

std::string AssetFolderBase::GetSourcePath() const { return sourcePath_; }

boost::shared_ptr<IAssetFolder> AssetFolderBase::GetParentFolder() const { return parent_.lock(); }

boost::shared_ptr<IAssetStore> AssetFolderBase::GetAssetStore() const { return store_.lock(); }

OperationResultCode AssetFolderBase::UpdateUnitCount() { return kOperationSucceeded; }

OperationResultCode AssetFolderBase::LoadSubFolders() {
  boost::recursive_mutex::scoped_lock guard(lock_);
  subFoldersLoaded_ = true;
  return kOperationSucceeded;
}

std::vector<boost::shared_ptr<IAssetFolder>> AssetFolderBase::GetSubFolders() {
  return CopySubFolders<boost::shared_ptr<IAssetFolder>>();
}

uint64_t AssetFolderBase::GetSubFolderCount() const {
  boost::recursive_mutex::scoped_lock guard(lock_);
  return children_.size();
}

boost::shared_ptr<IAssetFolder> AssetFolderBase::GetSubFolder(const std::wstring& name) {
  return GetSubFolderMutable(name);
}

boost::shared_ptr<IAssetFolder> AssetFolderBase::GetSubFolderByUID(const std::string& uid) {
  return GetSubFolderMutableByUID(uid);
}

std::string AssetFolderBase::GetUID() const { return uid_; }

FolderFlags AssetFolderBase::GetFolderFlags() const { return folderFlags_; }

boost::shared_ptr<IAssetIterator> AssetFolderBase::GetAssetIterator(
    AssetIteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
    const boost::shared_ptr<ZentrelCommon::ICancelable>&, const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  throw std::runtime_error(
      "Failed to get GetAssetIterator for base-class. This method should be implemented in derived class.");
}

OperationResultCode AssetFolderBase::RetrieveAsset(const std::string&,
                                                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                   const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                   const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                                   boost::shared_ptr<IAsset>&) {
  throw std::runtime_error(
      "Failed to RetrieveAsset for base-class. This method should be implemented in derived class.");
}

OperationResultCode AssetFolderBase::UpdateNewAssetStatus(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                          const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                          const boost::shared_ptr<ZentrelCommon::ILogger>&, bool) {
  throw std::runtime_error(
      "Failed to UpdateNewAssetStatus for base-class. This method should be implemented in derived class.");
}

boost::shared_ptr<IAssetStoreMutable> AssetFolderBase::GetAssetStoreMutable() const {
  return boost::dynamic_pointer_cast<IAssetStoreMutable>(store_.lock());
}

OperationResultCode AssetFolderBase::CreateSubFolder(const std::wstring&, AssetFolderType, const std::string&,
                                                     const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                     const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                                     boost::shared_ptr<IAssetFolderMutable>& out) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  if (!out) return kOperationFailed;
  // The child found must be `out` itself: a sibling that happens to carry its UID is not it.
  const boost::shared_ptr<IAssetFolderMutable> child = GetSubFolderMutableByUID(out->GetUID());
  if (!child || child.get() != out.get()) return kOperationFailed;
  Post(boost::make_shared<AssetFolderCreateNotification>(GetAssetStore(), child));
  return kOperationSucceeded;
}

OperationResultCode AssetFolderBase::DeleteFolder() {
  const boost::shared_ptr<AssetFolderBase> parent = ParentBase();
  if (!parent || !parent->RemoveChild(*this)) return kOperationFailed;
  Post(boost::make_shared<AssetFolderDeleteNotification>(GetAssetStore(), uid_));
  return kOperationSucceeded;
}

OperationResultCode AssetFolderBase::Rename(const std::wstring& newName) {
  const boost::shared_ptr<IAssetFolder> parent = parent_.lock();
  const boost::shared_ptr<AssetFolderBase> parentBase = boost::dynamic_pointer_cast<AssetFolderBase>(parent);
  // The parent's lock first: the sibling check and the re-keying work on the parent's index.
  boost::unique_lock<boost::recursive_mutex> parentGuard;
  if (parentBase) parentGuard = boost::unique_lock<boost::recursive_mutex>(parentBase->lock_);
  boost::recursive_mutex::scoped_lock guard(lock_);

  if (newName == name_) return kOperationSucceeded;
  if (!parent) return kOperationFailed;
  const boost::shared_ptr<IAssetStore> store = GetAssetStore();
  if (!(store && store->MatchFoldersByUID())) {
    // This folder itself does not count, so a change of letter case alone is allowed.
    const bool taken = parentBase ? parentBase->HasChildNamed(newName, this) : parent->GetSubFolder(newName) != nullptr;
    if (taken) return kOperationFailed;
  }
  SetName(newName);
  UpdateFullPath();
  Post(boost::make_shared<AssetFolderAttributeUpdateNotification>(store, shared_from_this(), uid_));
  return kOperationSucceeded;
}

OperationResultCode AssetFolderBase::MoveTo(const boost::shared_ptr<IAssetFolderMutable>& newParent) {
  const boost::shared_ptr<IAssetFolder> oldParent = parent_.lock();
  if (oldParent && newParent && oldParent.get() == static_cast<IAssetFolder*>(newParent.get())) {
    return kOperationSucceeded;
  }
  const boost::shared_ptr<AssetFolderBase> target = boost::dynamic_pointer_cast<AssetFolderBase>(newParent);
  const boost::shared_ptr<IAssetStore> store = GetAssetStore();
  bool refused = !oldParent || !target || target->GetAssetStore() != store || target->IsSelfOrAncestor(this);
  if (!refused && !(store && store->MatchFoldersByUID())) refused = target->HasChildNamed(name_, this);
  if (refused) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: Couldn't move folder %s[%s] under %s\n", WStringToUTF8(name_).c_str(), uid_.c_str(),
                        newParent ? newParent->GetUID().c_str() : "[Not Found]");
    return kOperationFailed;
  }
  if (const auto oldParentBase = boost::dynamic_pointer_cast<AssetFolderBase>(oldParent)) {
    oldParentBase->RemoveChild(*this);
  }
  if (!target->AddSubFolder(shared_from_this())) return kOperationFailed;
  Post(boost::make_shared<AssetFolderMoveNotification>(store, shared_from_this()));
  return kOperationSucceeded;
}

bool AssetFolderBase::BeginImport(const boost::shared_ptr<IAssetFolder>&,
                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  return true;
}

void AssetFolderBase::EndImport(const boost::shared_ptr<IAssetFolder>&,
                                const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  Post(boost::make_shared<AssetStoreUpdateContentNotification>(GetAssetStore(), std::set<std::string>{uid_}));
}

AssetOperationResult AssetFolderBase::ImportAsset(const boost::shared_ptr<IAsset>&,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                  const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                                  const std::string&) {
  return AssetOperationResult{kImportFailed, "", ""};
}

OperationResultCode AssetFolderBase::DeleteAsset(const std::string&,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  throw std::runtime_error("Failed to DeleteAsset for base-class. This method should be implemented in derived class.");
}

std::vector<boost::shared_ptr<IAssetFolderMutable>> AssetFolderBase::GetSubFoldersMutable() {
  return CopySubFolders<boost::shared_ptr<IAssetFolderMutable>>();
}

boost::shared_ptr<IAssetFolderMutable> AssetFolderBase::GetSubFolderMutable(const std::wstring& name) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  LoadSubFolders();
  const auto& byName = children_.get<1>();
  // The first of the equal names is the one added first.
  const auto found = byName.lower_bound(name);
  if (found == byName.end() || !FolderNamesEqual((*found)->name_, name)) return {};
  return *found;
}

boost::shared_ptr<IAssetFolderMutable> AssetFolderBase::GetSubFolderMutableByUID(const std::string& uid) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  LoadSubFolders();
  const auto found = children_.find(uid);
  if (found == children_.end()) return {};
  return *found;
}

std::wstring AssetFolderBase::MakeUniqueSubFolderName(const std::wstring& name) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  std::wstring candidate = name;
  for (uint64_t n = 1; GetSubFolderMutable(candidate); ++n) candidate = name + L" (" + std::to_wstring(n) + L")";
  return candidate;
}

void AssetFolderBase::SetFolderFlags(FolderFlags flags, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  folderFlags_ = flags;
  Post(boost::make_shared<AssetFolderAttributeUpdateNotification>(GetAssetStore(), shared_from_this(), uid_));
}

std::string AssetFolderBase::GetPlaceholderName() { return ""; }

void AssetFolderBase::UpdateFullPath() {
  if (!UpdateOwnFullPath()) return;
  // The folders below, each once, from a list of the walk's own rather than the call stack (a tree
  // may be nested as deep as its source); a folder whose path is what it was leaves its sub-tree as
  // it is, so attaching a sub-tree built below its parent costs one comparison.
  std::vector<boost::shared_ptr<AssetFolderBase>> pending = ChildrenInUIDOrder();
  while (!pending.empty()) {
    const boost::shared_ptr<AssetFolderBase> folder = std::move(pending.back());
    pending.pop_back();
    if (!folder->UpdateOwnFullPath()) continue;
    for (auto& child : folder->ChildrenInUIDOrder()) pending.push_back(std::move(child));
  }
}

bool AssetFolderBase::UpdateOwnFullPath() {
  const bool hasParent = static_cast<bool>(parent_.lock());
  pathName_ = name_;
  const std::wstring path = GetFullPath();
  const size_t pathHash = std::hash<std::wstring>()(path);
  if (pathHashed_ && pathHash == pathHash_) return false;
  pathHash_ = pathHash;
  pathHashed_ = true;
  // A child's default UID depends only on its own full path.
  if (uidFollowsPath_) {
    // SetUIDOfPath with the path's default UID, which is escaped once here rather than again there.
    const std::string uid = DefaultUID(path);
    if (uid == uid_) return hasParent;
    const std::string previous = uid_;
    if (ChangeKey([&] { uid_ = uid; }, [&] { uid_ = previous; })) {
      NoteUIDWithStore();
    } else {
      uidFollowsPath_ = false;
      SayUIDTaken(name_, uid, previous);
    }
  } else {
    // A UID of its own that the new path's default UID happens to equal follows it from now on.
    uidFollowsPath_ = uid_ == DefaultUID(path);
  }
  // A root's path does not depend on its name, so its children need no visit.
  return hasParent;
}

std::vector<std::string> AssetFolderBase::GetDeferredAssetIds() { return {}; }

bool AssetFolderBase::SetUID(const std::string& uid) { return SetUIDOfPath(uid, GetFullPath()); }

bool AssetFolderBase::SetUIDOfPath(const std::string& uid, const std::wstring& fullPath) {
  // Escaped once: a folder deep in a tree has a long path.
  const std::string defaultUID = DefaultUID(fullPath);
  if (uid == uid_) {
    uidFollowsPath_ = uid == defaultUID;
    return true;
  }
  const std::string previous = uid_;
  if (ChangeKey([&] { uid_ = uid; }, [&] { uid_ = previous; })) {
    // Once it is set to another, path changes leave the UID alone; set to the default UID again,
    // it follows the path again.
    uidFollowsPath_ = uid == defaultUID;
    NoteUIDWithStore();
    return true;
  }
  uidFollowsPath_ = previous == defaultUID;
  SayUIDTaken(name_, uid, previous);
  return false;
}

void AssetFolderBase::SetName(const std::wstring& name) {
  if (name == name_) return;
  const std::wstring previous = name_;
  ChangeKey([&] { name_ = name; }, [&] { name_ = previous; });
}

void AssetFolderBase::NoteUIDWithStore() {
  // Not yet owned (a folder's own constructor): it is noted when it is attached.
  const boost::shared_ptr<AssetFolderBase> self = weak_from_this().lock();
  if (!self) return;
  if (const auto store = boost::dynamic_pointer_cast<AssetStoreBase>(store_.lock())) store->NoteFolderUID(uid_, self);
}

bool AssetFolderBase::AddSubFolder(const boost::shared_ptr<AssetFolderBase>& child) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  if (!child || child->GetAssetStore() != GetAssetStore()) return false;
  if (IsSelfOrAncestor(child.get())) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: AssetFolderBase::AddSubFolder - folder %s[%s] can't be attached below itself\n",
                        WStringToUTF8(child->name_).c_str(), child->uid_.c_str());
    return false;
  }
  child->parent_ = boost::weak_ptr<IAssetFolder>(shared_from_this());
  child->UpdateFullPath();
  if (children_.insert(child).second) {
    child->NoteUIDWithStore();
    return true;
  }

  // A sibling already carries the child's UID. Rather than leave the child out of the tree (and
  // its items out of every walk), give it the first free UID of the form taken#n.
  const std::string taken = child->uid_;
  std::string fresh;
  for (uint64_t n = 2;; ++n) {
    fresh = taken + "#" + std::to_string(n);
    if (children_.find(fresh) == children_.end()) break;
  }
  const bool attached = child->SetUID(fresh) && children_.insert(child).second;
  if (attached) child->NoteUIDWithStore();
  ZT_DIAGNOSTIC_ERROR("%s ERROR: AssetFolderBase::AddSubFolder - UID %s is already taken below %s; folder %s %s\n",
                      taken.c_str(), uid_.c_str(), WStringToUTF8(child->name_).c_str(),
                      attached ? ("was given UID " + fresh).c_str() : "was left out");
  return attached;
}

bool AssetFolderBase::RemoveSubFolder(const std::string& uid) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  return children_.erase(uid) != 0;
}

void AssetFolderBase::Post(const boost::shared_ptr<IZTNotification>& notification) {
  ZTNotificationCenter::GetInstance().Notify(notification);
}

boost::shared_ptr<AssetFolderBase> AssetFolderBase::ParentBase() const {
  return boost::dynamic_pointer_cast<AssetFolderBase>(parent_.lock());
}

bool AssetFolderBase::IsSelfOrAncestor(const IAssetFolder* folder) const {
  if (folder == static_cast<const IAssetFolder*>(this)) return true;
  for (boost::shared_ptr<IAssetFolder> ancestor = parent_.lock(); ancestor; ancestor = ancestor->GetParentFolder()) {
    if (ancestor.get() == folder) return true;
  }
  return false;
}

bool AssetFolderBase::HasChildNamed(const std::wstring& name, const AssetFolderBase* except) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  LoadSubFolders();
  const auto range = children_.get<1>().equal_range(name);
  return std::any_of(range.first, range.second, [except](const auto& child) { return child.get() != except; });
}

bool AssetFolderBase::RemoveChild(const AssetFolderBase& child) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  const auto found = children_.find(child.uid_);
  if (found == children_.end() || found->get() != &child) return false;
  children_.erase(found);
  return true;
}

std::vector<boost::shared_ptr<AssetFolderBase>> AssetFolderBase::ChildrenInUIDOrder() const {
  boost::recursive_mutex::scoped_lock guard(lock_);
  return {children_.begin(), children_.end()};
}

}  // namespace ZentrelMIMEEngineCommon
