// A folder of a message store: its property context, its tables and its place in the folder
// tree. A folder is always owned by a boost::shared_ptr; a subfolder opened through a folder
// holds its parent, so that parents outlive their children, while the parent's cache of children
// opened by name holds them only weakly.
//
// The subfolders of a folder are the rows of its hierarchy table whose row id is a normal
// folder's node id; other rows (search folders among them) are passed over. Folders are used by
// one thread at a time.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/node.h"

namespace pstcore {

class folder;

inline constexpr prop_tag tag_content_count = 0x36020003;         // PidTagContentCount
inline constexpr prop_tag tag_content_unread_count = 0x36030003;  // PidTagContentUnreadCount

// Makes a folder over `n`, whose parent is `parent` (empty for the root folder and for folders
// opened directly). Throws the property context's errors.
boost::shared_ptr<folder> make_shared_folder(const boost::shared_ptr<db_context>& db, const node& n,
                                             const boost::shared_ptr<folder>& parent);

class folder : public boost::enable_shared_from_this<folder> {
 public:
  // Subfolders already opened, by display name (compared by character code, case-sensitive).
  using child_cache = std::map<std::wstring, boost::weak_ptr<folder>>;

  folder(const boost::shared_ptr<db_context>& db, const node& n, const boost::shared_ptr<folder>& parent);
  // A folder with a parent leaves the parent's cache, when the entry under its display name is
  // no longer in use.
  ~folder();
  folder(const folder&) = delete;
  folder& operator=(const folder&) = delete;

  node_id get_id() const { return bag_.get_id(); }
  const boost::shared_ptr<db_context>& get_db() const { return db_; }
  property_bag& get_property_bag() { return bag_; }
  const boost::shared_ptr<folder>& get_parent() const { return parent_; }
  child_cache& get_child_cache() { return children_; }

  // The node of the first subfolder of each display name, in hierarchy-table row order, as the
  // table stood at `rows` rows: made by a lookup of a name not cached (subfolder.h), kept up by
  // create_subfolder, so that a folder of many subfolders is not walked again for each new one.
  struct subfolder_index {
    std::unordered_map<std::wstring, node_id> first_by_name;
    uint64_t rows = 0;
  };
  // Null until made, and after a walk that could not read every subfolder.
  std::unique_ptr<subfolder_index>& get_subfolder_index() { return subfolder_index_; }

  // The hierarchy table (node (id & ~0x1F) | 0x0D), opened on the first call and kept. Throws
  // key_not_found<unsigned int> when the node is missing and the table's errors when it is no
  // table; the handle stays empty then, and the next call tries again.
  table& get_hierarchy_table();

  // The handles of the contents table and the associated contents table: empty until
  // ContentsTableLazy and AssociatedContentsTableLazy open them (for a new folder too).
  boost::shared_ptr<table>& contents_table_handle() { return contents_table_; }
  boost::shared_ptr<table>& associated_contents_table_handle() { return associated_contents_table_; }
  // The handle of the hierarchy table: empty until get_hierarchy_table opens it.
  boost::shared_ptr<table>& hierarchy_table_handle() { return hierarchy_table_; }

  // The tables of a new folder whose saving its maker left to save_folder: each table's node,
  // made from the store's template and not saved yet, is held here until the folder first opens
  // that table (its handle then holds it) or save_folder saves it. Most new folders never open two
  // of their three tables, which are then saved as they were made, without being parsed.
  enum class table_kind { hierarchy, contents, associated_contents };
  node& unopened_table(table_kind kind) { return unopened_tables_[static_cast<size_t>(kind)]; }

  // PidTagContentCount and PidTagContentUnreadCount: written into the folder's property context
  // and, for a folder with a parent, into its row of the parent's hierarchy table. Neither is
  // saved: save_folder records both, with the folder's tables, before the owner commits. Throws
  // key_not_found<unsigned int> when the parent's hierarchy table has no row for the folder.
  void set_content_count(uint32_t count);
  void set_unread_count(uint32_t count);

 private:
  void set_count(prop_tag tag, uint32_t count);

  boost::shared_ptr<db_context> db_;
  property_bag bag_;
  boost::shared_ptr<table> contents_table_;
  boost::shared_ptr<table> associated_contents_table_;
  boost::shared_ptr<table> hierarchy_table_;
  node unopened_tables_[3];
  boost::shared_ptr<folder> parent_;
  child_cache children_;
  std::unique_ptr<subfolder_index> subfolder_index_;
};

// The contents table (node (id & ~0x1F) | 0x0E), opened on the first call and kept in the
// folder's handle. Throws key_not_found<unsigned int> when the node is missing; the handle stays
// empty then.
table& ContentsTableLazy(folder& f);

// The associated contents table (node (id & ~0x1F) | 0x0F), which lists the folder's associated
// messages (its views, rules, forms and settings), opened on the first call and kept in the
// folder's handle. Throws key_not_found<unsigned int> when the node is missing; the handle stays
// empty then.
table& AssociatedContentsTableLazy(folder& f);

// The rows of the associated contents table: of the table when open, counted in the node when the
// folder holds it unopened (it stays so), else of the table opened by AssociatedContentsTableLazy.
uint64_t AssociatedContentsRows(folder& f);

// The table of `f` that lists message `message_id`: the associated contents table for an
// associated message (node type 0x08), else the contents table.
table& ContentsTableOf(folder& f, node_id message_id);

// The root folder (node 0x122) of a store, without a parent.
boost::shared_ptr<folder> open_root_folder(pst& store);

// The node id that the store's PidTagIpmSubtreeEntryId names: the top of the folders a user sees.
// 0 when the store has no such entry or the entry is too short to name a node. Throws the
// property context's errors.
node_id ipm_subtree_id(pst& store);

// The normal folder of node `nid`, with its parent folders opened up to the root folder by the
// parent ids of their nodes (the root is its own parent). Throws key_not_found<unsigned int> when a
// node of the chain is missing, and database_corrupt when `nid` or a parent on the way is not a
// normal folder or the chain does not reach the root.
boost::shared_ptr<folder> open_folder(pst& store, node_id nid);

// Turns a hierarchy table row into the folder its row id names, with `parent` as its parent.
class folder_transform_row {
 public:
  folder_transform_row(const boost::shared_ptr<db_context>& db, const boost::shared_ptr<folder>& parent)
      : db_(db), parent_(parent) {}
  // Throws key_not_found<unsigned int> when the node database has no node of the row's id.
  boost::shared_ptr<folder> operator()(const const_table_row& row) const;

 private:
  boost::shared_ptr<db_context> db_;
  boost::shared_ptr<folder> parent_;
};

// Walks the rows of a hierarchy table from `first` to `last`, stopping only at folder rows.
// Dereferencing makes a new folder object each time.
class subfolder_iterator {
 public:
  subfolder_iterator(const const_table_row_iter& first, const const_table_row_iter& last,
                     const folder_transform_row& transform)
      : current_(first), last_(last), transform_(transform) {
    skip_non_folders();
  }

  boost::shared_ptr<folder> operator*() const { return transform_(*current_); }
  subfolder_iterator& operator++() {
    ++current_;
    skip_non_folders();
    return *this;
  }
  bool operator==(const subfolder_iterator& other) const { return current_ == other.current_; }

 private:
  // Steps over every row whose id is not a normal folder's node id.
  void skip_non_folders();

  const_table_row_iter current_;
  const_table_row_iter last_;
  folder_transform_row transform_;
};

subfolder_iterator make_subfolder_iterator(const const_table_row_iter& first, const const_table_row_iter& last,
                                           const folder_transform_row& transform);

// The subfolders of `f`: its hierarchy table's rows up to the row count at the time of the call,
// each opened with `f` as its parent.
struct subfolder_range {
  subfolder_iterator first;
  subfolder_iterator last;
  subfolder_iterator begin() const { return first; }
  subfolder_iterator end() const { return last; }
};
subfolder_range get_subfolders(const boost::shared_ptr<folder>& f);

}  // namespace pstcore
