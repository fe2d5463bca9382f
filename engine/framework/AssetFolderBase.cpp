#include "engine/framework/AssetFolderBase.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <stdexcept>
#include <vector>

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

// The paths (or default UIDs, or source paths) a thread made last, each with its folder (or source
// path part) and the folder's path hash then: an export walks a tree from the top down, so a
// folder's path is most often its parent's, made just before, and one more name, where a walk up
// to the root for every folder of a tree n deep takes n * n / 2 steps. An entry counts while its
// folder lives and its path hash is the same.
template <class Text>
class MadePaths {
 public:
  const Text* Find(const void* folder, size_t hash) const {
    for (const Entry& entry : entries_) {
      if (entry.raw == folder && entry.hash == hash && !entry.folder.expired()) return &entry.text;
    }
    return nullptr;
  }
  void Keep(boost::weak_ptr<const void> folder, const void* raw, size_t hash, const Text& text) {
    if (folder.expired()) return;
    Entry* slot = &entries_[next_];
    for (Entry& entry : entries_) {
      if (entry.raw == raw) slot = &entry;
    }
    if (slot == &entries_[next_]) next_ = (next_ + 1) % kEntries;
    slot->folder = std::move(folder);
    slot->raw = raw;
    slot->hash = hash;
    slot->text = text;
  }

 private:
  // A source folder and its output folder, each with its parent.
  static constexpr size_t kEntries = 4;
  struct Entry {
    boost::weak_ptr<const void> folder;
    const void* raw = nullptr;
    size_t hash = 0;
    Text text;
  };
  Entry entries_[kEntries];
  size_t next_ = 0;
};

thread_local MadePaths<std::wstring> madeFullPaths;
thread_local MadePaths<std::string> madePathUIDs;
thread_local MadePaths<std::string> madeSourcePaths;

}  // namespace

bool FolderNameLess::operator()(const std::wstring& a, const std::wstring& b) const {
  // Equal characters fold alike: the names are compared as they stand up to where they differ,
  // and folded only there (sibling names most often share a long beginning).
  const size_t shorter = std::min(a.size(), b.size());
  for (size_t at = 0;; ++at) {
    at = static_cast<size_t>(std::mismatch(a.data() + at, a.data() + shorter, b.data() + at).first - a.data());
    if (at == shorter) return a.size() < b.size();
    const uint32_t x = FoldedCode(a[at]);
    const uint32_t y = FoldedCode(b[at]);
    if (x != y) return x < y;
  }
}

bool FolderUIDLess::operator()(const AssetFolderBase* a, const AssetFolderBase* b) const {
  // Two children that follow their paths share the parent's part: their own parts decide.
  if (a->uidFollowsPath_ && b->uidFollowsPath_) return a->uidPart_ < b->uidPart_;
  return a->GetUID() < b->GetUID();
}

bool FolderUIDLess::operator()(const AssetFolderBase* a, const std::string& b) const { return a->GetUID() < b; }

bool FolderUIDLess::operator()(const std::string& a, const AssetFolderBase* b) const { return a < b->GetUID(); }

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
    const auto self = parent->FindChild(*this);
    if (self != parent->children_.end()) {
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
      parentIsBase_(dynamic_cast<const AssetFolderBase*>(parent.lock().get()) != nullptr),
      constructionFlag_(flag),
      folderType_(parent.expired() ? kFolderStoreRoot : kFolderPlain),
      sourcePath_(SourcePathBelow(parent, sourcePath)),
      store_(store),
      parent_(parent) {
  // The folder follows its full path from the start: this gives it the default UID of that path.
  UpdateFullPath();
}

AssetFolderBase::~AssetFolderBase() {
  // A tree is let go one folder at a time: a folder whose last holder is this loop hands over its
  // children before it goes, so that no destructor runs inside its child's, however deep the tree.
  std::vector<boost::shared_ptr<AssetFolderBase>> pending(children_.begin(), children_.end());
  children_.clear();
  while (!pending.empty()) {
    const boost::shared_ptr<AssetFolderBase> folder = std::move(pending.back());
    pending.pop_back();
    if (folder.use_count() != 1) continue;
    boost::recursive_mutex::scoped_lock guard(folder->lock_);
    pending.insert(pending.end(), folder->children_.begin(), folder->children_.end());
    folder->children_.clear();
  }
}

std::string AssetFolderBase::DefaultUID(const std::wstring& fullPath) { return URLEscape(WStringToUTF8(fullPath)); }

uint64_t AssetFolderBase::GetSenderTypeID() const { return FolderSenderTypeID(); }

AssetFolderType AssetFolderBase::GetFolderType() const { return folderType_; }

int64_t AssetFolderBase::GetUnitCount() const { return unitCount_; }

int32_t AssetFolderBase::GetReserved1() const { return 0; }

boost::shared_ptr<void> AssetFolderBase::GetReserved2() const { return {}; }

std::wstring AssetFolderBase::GetName() const { return name_; }

std::wstring AssetFolderBase::GetDisplayName() const { return name_; }

template <class Found>
std::vector<const AssetFolderBase*> AssetFolderBase::ChainUp(const Found& found,
                                                             boost::shared_ptr<IAssetFolder>& foreign) const {
  // On a list of the walk's own, as deep as the tree.
  std::vector<const AssetFolderBase*> chain{this};
  for (;;) {
    boost::shared_ptr<IAssetFolder> parent = chain.back()->parent_.lock();
    if (!parent) break;
    if (!chain.back()->parentIsBase_) {
      foreign = std::move(parent);
      break;
    }
    const auto* base = static_cast<const AssetFolderBase*>(parent.get());
    if (found(base)) break;
    chain.push_back(base);
  }
  return chain;
}

std::wstring AssetFolderBase::GetFullPath() const {
  // Built from the names on the way up rather than kept: a tree n deep would otherwise hold n * n / 2
  // names. The walk stops at a path this thread made last.
  if (const std::wstring* made = madeFullPaths.Find(this, pathHash_)) return *made;
  std::wstring path;
  boost::shared_ptr<IAssetFolder> foreign;
  std::vector<const AssetFolderBase*> chain = ChainUp(
      [&path](const AssetFolderBase* folder) {
        const std::wstring* made = madeFullPaths.Find(folder, folder->pathHash_);
        if (made != nullptr) path = *made;
        return made != nullptr;
      },
      foreign);
  if (foreign) {
    path = foreign->GetFullPath();
  } else if (path.empty()) {
    // A root's path does not depend on its name.
    path = L"/";
    chain.pop_back();
  }
  for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) {
    const std::wstring& name = (*folder)->PathName();
    if (name.empty()) continue;
    if (path.empty() || path.back() != L'/') path += L'/';
    path += name;
  }
  // A folder of another class may change its path unseen.
  if (!foreign) madeFullPaths.Keep(weak_from_this(), this, pathHash_, path);
  return path;
}

std::string AssetFolderBase::PathUID() const {
  // As GetFullPath, from the parts; a root's part is its whole UID.
  if (const std::string* made = madePathUIDs.Find(this, pathHash_)) return *made;
  std::string uid;
  boost::shared_ptr<IAssetFolder> foreign;
  const std::vector<const AssetFolderBase*> chain = ChainUp(
      [&uid](const AssetFolderBase* folder) {
        const std::string* made = madePathUIDs.Find(folder, folder->pathHash_);
        if (made != nullptr) uid = *made;
        return made != nullptr;
      },
      foreign);
  if (foreign) uid = DefaultUID(foreign->GetFullPath());
  size_t size = uid.size();
  for (const AssetFolderBase* folder : chain) size += folder->uidPart_.size();
  uid.reserve(size);
  for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) uid += (*folder)->uidPart_;
  if (!foreign) madePathUIDs.Keep(weak_from_this(), this, pathHash_, uid);
  return uid;
}

AssetFolderBase::SourcePathPart::~SourcePathPart() {
  boost::shared_ptr<const SourcePathPart> next = std::move(above);
  // Only the last holder of a part takes its link up before letting it go.
  while (next && next.use_count() == 1) next = std::move(next->above);
}

boost::shared_ptr<const AssetFolderBase::SourcePathPart> AssetFolderBase::SourcePathBelow(
    const boost::weak_ptr<IAssetFolder>& parent, const std::string& sourcePath) {
  if (sourcePath.empty()) return {};
  const boost::shared_ptr<IAssetFolder> above = parent.lock();
  const auto* base = dynamic_cast<const AssetFolderBase*>(above.get());
  if (base != nullptr && base->sourcePath_) {
    const std::string abovePath = base->GetSourcePath();
    if (sourcePath.size() > abovePath.size() && sourcePath.starts_with(abovePath)) {
      return boost::make_shared<const SourcePathPart>(
          SourcePathPart{base->sourcePath_, sourcePath.substr(abovePath.size())});
    }
  }
  return boost::make_shared<const SourcePathPart>(SourcePathPart{nullptr, sourcePath});
}

std::string AssetFolderBase::GetSourcePath() const {
  if (!sourcePath_) return {};
  if (const std::string* made = madeSourcePaths.Find(sourcePath_.get(), 0)) return *made;
  // The parts up to the first, or to one whose path this thread made last.
  std::vector<const SourcePathPart*> chain;
  std::string path;
  for (const SourcePathPart* part = sourcePath_.get(); part != nullptr; part = part->above.get()) {
    if (const std::string* made = madeSourcePaths.Find(part, 0)) {
      path = *made;
      break;
    }
    chain.push_back(part);
  }
  for (auto part = chain.rbegin(); part != chain.rend(); ++part) path += (*part)->text;
  madeSourcePaths.Keep(sourcePath_, sourcePath_.get(), 0, path);
  return path;
}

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

std::string AssetFolderBase::GetUID() const { return uidFollowsPath_ ? PathUID() : OwnUID(); }

const std::string& AssetFolderBase::OwnUID() const {
  static const std::string none;
  return ownUID_ ? *ownUID_ : none;
}

void AssetFolderBase::KeepOwnUID(std::string uid) {
  ownUID_ = uid.empty() ? nullptr : std::make_unique<const std::string>(std::move(uid));
}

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
  const auto* base = dynamic_cast<const AssetFolderBase*>(out.get());
  const boost::shared_ptr<IAssetFolderMutable> child =
      base != nullptr ? (FindChild(*base) != children_.end() ? out : nullptr) : GetSubFolderMutableByUID(out->GetUID());
  if (!child || child.get() != out.get()) return kOperationFailed;
  Post(boost::make_shared<AssetFolderCreateNotification>(GetAssetStore(), child));
  return kOperationSucceeded;
}

OperationResultCode AssetFolderBase::DeleteFolder() {
  const boost::shared_ptr<AssetFolderBase> parent = ParentBase();
  const std::string uid = GetUID();
  if (!parent || !parent->RemoveChild(*this)) return kOperationFailed;
  Post(boost::make_shared<AssetFolderDeleteNotification>(GetAssetStore(), uid));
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
  Post(boost::make_shared<AssetFolderAttributeUpdateNotification>(store, shared_from_this(), GetUID()));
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
    ZT_DIAGNOSTIC_ERROR("%s ERROR: Couldn't move folder %s[%s] under %s\n", WStringToUTF8(name_).c_str(),
                        GetUID().c_str(), newParent ? newParent->GetUID().c_str() : "[Not Found]");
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
  Post(boost::make_shared<AssetStoreUpdateContentNotification>(GetAssetStore(), std::set<std::string>{GetUID()}));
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
  Post(boost::make_shared<AssetFolderAttributeUpdateNotification>(GetAssetStore(), shared_from_this(), GetUID()));
}

std::string AssetFolderBase::GetPlaceholderName() { return ""; }

void AssetFolderBase::UpdateFullPath() {
  if (!UpdateOwnFullPath()) return;
  ReindexChildren();
  // The folders below, each once, from a list of the walk's own rather than the call stack (a tree
  // may be nested as deep as its source); a folder whose path is what it was leaves its sub-tree as
  // it is, so attaching a sub-tree built below its parent costs one comparison.
  std::vector<boost::shared_ptr<AssetFolderBase>> pending = ChildrenInUIDOrder();
  while (!pending.empty()) {
    const boost::shared_ptr<AssetFolderBase> folder = std::move(pending.back());
    pending.pop_back();
    if (!folder->UpdateOwnFullPath()) continue;
    folder->ReindexChildren();
    for (auto& child : folder->ChildrenInUIDOrder()) pending.push_back(std::move(child));
  }
}

bool AssetFolderBase::UpdateOwnFullPath() {
  const boost::shared_ptr<IAssetFolder> parent = parent_.lock();
  // What the path above this folder is, from the parent's renewal: no path is built here.
  size_t parentHash = std::hash<std::wstring>()(L"/");
  bool parentEndsWithSlash = true;
  uint64_t parentKey = kEmptyUIDKey;
  if (parent && parentIsBase_) {
    const auto* base = static_cast<const AssetFolderBase*>(parent.get());
    parentHash = base->pathHash_;
    parentEndsWithSlash = base->pathEndsWithSlash_;
    parentKey = base->pathUIDKey_;
  } else if (parent) {
    const std::wstring path = parent->GetFullPath();
    parentHash = std::hash<std::wstring>()(path);
    parentEndsWithSlash = !path.empty() && path.back() == L'/';
    parentKey = UIDKey(DefaultUID(path));
  }
  pathNameApart_.reset();
  const std::wstring& pathName = name_;
  size_t pathHash = parentHash;
  std::string part;
  bool endsWithSlash = parentEndsWithSlash;
  if (!parent) {
    // A root's path is "/" whatever its name.
    part = DefaultUID(L"/");
  } else if (!pathName.empty()) {
    pathHash ^= std::hash<std::wstring>()(pathName) + 0x9e3779b97f4a7c15ULL + (pathHash << 6) + (pathHash >> 2);
    part = (parentEndsWithSlash ? std::string() : DefaultUID(L"/")) + DefaultUID(pathName);
    endsWithSlash = pathName.back() == L'/';
  }
  if (pathHashed_ && pathHash == pathHash_ && part == uidPart_) return false;
  // The first renewal is the constructor's: no folder's index holds this one yet, so its key is
  // set without a search of the parent's children.
  const bool attached = pathHashed_;
  pathHash_ = pathHash;
  pathHashed_ = true;
  pathEndsWithSlash_ = endsWithSlash;
  pathUIDKey_ = ExtendUIDKey(parentKey, part);
  if (!uidFollowsPath_) {
    uidPart_ = std::move(part);
    // A UID of its own that the new path's default UID happens to equal follows it from now on.
    if (OwnUID() == PathUID()) {
      uidFollowsPath_ = true;
      ownUID_.reset();
    }
    return static_cast<bool>(parent);
  }
  if (part == uidPart_) {
    // The path above changed, and with it the UID.
    NoteUIDWithStore();
    return static_cast<bool>(parent);
  }
  if (!attached) {
    uidPart_ = std::move(part);
    NoteUIDWithStore();
    return static_cast<bool>(parent);
  }
  const std::string previous = uidPart_;
  if (ChangeKey([&] { uidPart_ = part; }, [&] { uidPart_ = previous; })) {
    NoteUIDWithStore();
  } else {
    // A sibling carries the new default UID: the folder keeps the UID it had, as its own.
    const std::string kept = PathUID();
    KeepOwnUID(kept);
    uidFollowsPath_ = false;
    uidPart_ = std::move(part);
    SayUIDTaken(name_, PathUID(), kept);
  }
  // A root's path does not depend on its name, so its children need no visit.
  return static_cast<bool>(parent);
}

std::vector<std::string> AssetFolderBase::GetDeferredAssetIds() { return {}; }

bool AssetFolderBase::SetUID(const std::string& uid) {
  // Made once: a folder deep in a tree has a long path.
  const std::string defaultUID = PathUID();
  const std::string current = uidFollowsPath_ ? defaultUID : OwnUID();
  // Once it is set to another, path changes leave the UID alone; set to the default UID again, it
  // follows the path again. The UID itself, and so the folder's place, stays.
  const auto take = [&](const std::string& value) {
    uidFollowsPath_ = value == defaultUID;
    KeepOwnUID(uidFollowsPath_ ? std::string() : value);
  };
  if (uid == current) {
    take(uid);
    return true;
  }
  if (ChangeKey([&] { take(uid); }, [&] { take(current); })) {
    NoteUIDWithStore();
    return true;
  }
  SayUIDTaken(name_, uid, current);
  return false;
}

void AssetFolderBase::SetName(const std::wstring& name) {
  if (name == name_) return;
  const std::wstring previous = name_;
  // The path keeps the name it was renewed with until it is renewed again.
  if (!pathNameApart_) pathNameApart_ = std::make_unique<std::wstring>(name_);
  ChangeKey([&] { name_ = name; }, [&] { name_ = previous; });
}

void AssetFolderBase::NoteUIDWithStore() {
  // Not yet owned (a folder's own constructor): it is noted when it is attached.
  const boost::shared_ptr<AssetFolderBase> self = weak_from_this().lock();
  if (!self) return;
  if (const auto store = boost::dynamic_pointer_cast<AssetStoreBase>(store_.lock()))
    store->NoteFolderUIDKey(uidFollowsPath_ ? pathUIDKey_ : UIDKey(OwnUID()), self);
}

bool AssetFolderBase::AddSubFolder(const boost::shared_ptr<AssetFolderBase>& child) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  if (!child || child->GetAssetStore() != GetAssetStore()) return false;
  // A child made with this folder as its parent is neither: the parent links never form a ring.
  if (child->parent_.lock().get() != static_cast<IAssetFolder*>(this) && IsSelfOrAncestor(child.get())) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: AssetFolderBase::AddSubFolder - folder %s[%s] can't be attached below itself\n",
                        WStringToUTF8(child->name_).c_str(), child->GetUID().c_str());
    return false;
  }
  child->parent_ = boost::weak_ptr<IAssetFolder>(shared_from_this());
  child->parentIsBase_ = true;
  child->UpdateFullPath();
  return InsertChild(child);
}

bool AssetFolderBase::InsertChild(const boost::shared_ptr<AssetFolderBase>& child) {
  if (children_.insert(child).second) {
    child->NoteUIDWithStore();
    return true;
  }

  // A sibling already carries the child's UID. Rather than leave the child out of the tree (and
  // its items out of every walk), give it the first free UID of the form taken#n.
  const std::string taken = child->GetUID();
  std::string fresh;
  for (uint64_t n = 2;; ++n) {
    fresh = taken + "#" + std::to_string(n);
    if (children_.find(fresh) == children_.end()) break;
  }
  const bool attached = child->SetUID(fresh) && children_.insert(child).second;
  if (attached) child->NoteUIDWithStore();
  ZT_DIAGNOSTIC_ERROR("%s ERROR: AssetFolderBase::AddSubFolder - UID %s is already taken below %s; folder %s %s\n",
                      taken.c_str(), GetUID().c_str(), WStringToUTF8(child->name_).c_str(),
                      attached ? ("was given UID " + fresh).c_str() : "was left out");
  return attached;
}

void AssetFolderBase::ReindexChildren() {
  boost::recursive_mutex::scoped_lock guard(lock_);
  bool following = false;
  bool own = false;
  for (const auto& child : children_) (child->uidFollowsPath_ ? following : own) = true;
  if (!(following && own)) return;
  // In the order of the names, so that equal names keep their order of arrival.
  const std::vector<boost::shared_ptr<AssetFolderBase>> children(children_.get<1>().begin(), children_.get<1>().end());
  children_.clear();
  for (const auto& child : children) InsertChild(child);
}

bool AssetFolderBase::RemoveSubFolder(const std::string& uid) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  const auto found = children_.find(uid);
  if (found == children_.end()) return false;
  children_.erase(found);
  return true;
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
  const auto found = FindChild(child);
  if (found == children_.end()) return false;
  children_.erase(found);
  return true;
}

FolderChildIndex::iterator AssetFolderBase::FindChild(const AssetFolderBase& child) {
  boost::recursive_mutex::scoped_lock guard(lock_);
  const auto [first, last] = children_.get<1>().equal_range(child.name_);
  for (auto it = first; it != last; ++it) {
    if (it->get() == &child) return children_.project<0>(it);
  }
  return children_.end();
}

std::vector<boost::shared_ptr<AssetFolderBase>> AssetFolderBase::ChildrenInUIDOrder() const {
  boost::recursive_mutex::scoped_lock guard(lock_);
  return {children_.begin(), children_.end()};
}

}  // namespace ZentrelMIMEEngineCommon
