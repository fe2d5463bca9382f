#include "pst/messaging/folder.h"

#include <boost/make_shared.hpp>
#include <vector>

#include "pst/messaging/entry_id_format.h"
#include "pst/messaging/message.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

constexpr node_id nid_type_normal_folder = 0x02;              // NID_TYPE_NORMAL_FOLDER
constexpr node_id nid_type_hierarchy_table = 0x0D;            // NID_TYPE_HIERARCHY_TABLE
constexpr node_id nid_type_contents_table = 0x0E;             // NID_TYPE_CONTENTS_TABLE
constexpr node_id nid_type_associated_contents_table = 0x0F;  // NID_TYPE_ASSOC_CONTENTS_TABLE
constexpr node_id nid_root_folder = 0x122;                    // NID_ROOT_FOLDER
constexpr prop_tag tag_display_name = 0x3001001F;             // PidTagDisplayName
constexpr prop_tag tag_ipm_subtree_entry_id = 0x35E00102;     // PidTagIpmSubtreeEntryId
// Folder trees are far shallower than this; a longer chain of parents is a loop.
constexpr size_t max_folder_depth = 1024;

}  // namespace

boost::shared_ptr<folder> make_shared_folder(const boost::shared_ptr<db_context>& db, const node& n,
                                             const boost::shared_ptr<folder>& parent) {
  // Not made in one block with its count: a weak pointer to a folder let go of (its parent's list of
  // opened subfolders, an asset folder that may take it up again) would hold the whole object's
  // memory for as long as it lives, which across an export of many folders adds up.
  return boost::shared_ptr<folder>(new folder(db, n, parent));
}

folder::folder(const boost::shared_ptr<db_context>& db, const node& n, const boost::shared_ptr<folder>& parent)
    : db_(db), bag_(n), parent_(parent) {}

folder::~folder() {
  if (!parent_) return;
  try {
    const std::wstring name = const_property_object::read_prop_wstring(bag_, tag_display_name);
    // Another folder object of the same name may have taken the entry since; only an entry
    // nobody holds any more goes.
    const auto found = parent_->children_.find(name);
    if (found != parent_->children_.end() && found->second.expired()) parent_->children_.erase(found);
  } catch (const std::exception&) {
    // A folder whose name cannot be read leaves its entry: it is only a weak pointer.
  }
}

namespace {

// The table of `f` in `handle`, opened on the first call: over the node its maker holds for it
// unsaved when there is one, else over node (id & ~0x1F) | `type` of the file. The unsaved node
// passes to the handle only once the table is open.
table& open_once(folder& f, boost::shared_ptr<table>& handle, folder::table_kind kind, node_id type) {
  if (!handle) {
    node& unopened = f.unopened_table(kind);
    if (unopened) {
      handle = boost::make_shared<table>(unopened);
      unopened.reset();
    } else {
      handle = boost::make_shared<table>(f.get_db()->lookup_node((f.get_id() & ~nid_type_mask) | type));
    }
  }
  return *handle;
}

}  // namespace

table& folder::get_hierarchy_table() {
  return open_once(*this, hierarchy_table_, table_kind::hierarchy, nid_type_hierarchy_table);
}

void folder::set_content_count(uint32_t count) { set_count(tag_content_count, count); }

void folder::set_unread_count(uint32_t count) { set_count(tag_content_unread_count, count); }

void folder::set_count(prop_tag tag, uint32_t count) {
  bag_.write_inline_prop(tag, count);
  if (!parent_) return;
  table& hierarchy = parent_->get_hierarchy_table();
  hierarchy->set_cell_value(hierarchy->lookup_row(get_id()), tag, count);
}

table& ContentsTableLazy(folder& f) {
  return open_once(f, f.contents_table_handle(), folder::table_kind::contents, nid_type_contents_table);
}

table& AssociatedContentsTableLazy(folder& f) {
  return open_once(f, f.associated_contents_table_handle(), folder::table_kind::associated_contents,
                   nid_type_associated_contents_table);
}

uint64_t AssociatedContentsRows(folder& f) {
  const node& unopened = f.unopened_table(folder::table_kind::associated_contents);
  if (unopened && !f.associated_contents_table_handle()) return count_table_rows(unopened);
  return AssociatedContentsTableLazy(f)->size();
}

table& ContentsTableOf(folder& f, node_id message_id) {
  return is_associated_message(message_id) ? AssociatedContentsTableLazy(f) : ContentsTableLazy(f);
}

boost::shared_ptr<folder> open_root_folder(pst& store) {
  return make_shared_folder(store.get_db(), store.get_db()->lookup_node(nid_root_folder), {});
}

node_id ipm_subtree_id(pst& store) {
  property_bag& bag = store.get_property_bag();
  if (!bag.prop_exists(tag_ipm_subtree_entry_id)) return 0;
  const std::vector<uint8_t> id = bag.get_value_variable(tag_ipm_subtree_entry_id);
  if (id.size() < disk::entry_id_size) return 0;
  node_id nid = 0;
  for (size_t i = 0; i < 4; ++i) nid |= static_cast<node_id>(id[disk::entry_id_nid_offset + i]) << (8 * i);
  return nid;
}

boost::shared_ptr<folder> open_folder(pst& store, node_id nid) {
  const boost::shared_ptr<db_context>& db = store.get_db();
  // The chain from `nid` up to the root, then opened from the root down.
  std::vector<node> chain;
  for (node_id at = nid;;) {
    if (at != nid_root_folder && (at & nid_type_mask) != nid_type_normal_folder) {
      throw database_corrupt("folder chain names a node that is no folder");
    }
    if (chain.size() == max_folder_depth) throw database_corrupt("folder chain does not reach the root folder");
    chain.push_back(db->lookup_node(at));
    if (at == nid_root_folder) break;
    at = chain.back()->get_parent_id();
  }
  boost::shared_ptr<folder> opened;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) opened = make_shared_folder(db, *it, opened);
  return opened;
}

boost::shared_ptr<folder> folder_transform_row::operator()(const const_table_row& row) const {
  const node_id nid = row.get_table()->get_row_id(row.get_row());
  return make_shared_folder(db_, db_->lookup_node(nid), parent_);
}

void subfolder_iterator::skip_non_folders() {
  while (!(current_ == last_) &&
         (current_.get_table()->get_row_id(current_.get_row()) & nid_type_mask) != nid_type_normal_folder) {
    ++current_;
  }
}

subfolder_iterator make_subfolder_iterator(const const_table_row_iter& first, const const_table_row_iter& last,
                                           const folder_transform_row& transform) {
  return subfolder_iterator(first, last, transform);
}

subfolder_range get_subfolders(const boost::shared_ptr<folder>& f) {
  table_impl& hierarchy = *f->get_hierarchy_table();
  const folder_transform_row transform(f->get_db(), f);
  return {make_subfolder_iterator(hierarchy.begin(), hierarchy.end(), transform),
          make_subfolder_iterator(hierarchy.end(), hierarchy.end(), transform)};
}

}  // namespace pstcore
