// Finding a subfolder by its display name, and creating one: a new folder node with its property
// context, its three tables copied from the store's table templates, and a row in its parent's
// hierarchy table carrying the same properties.
//
// Lookups go through the parent's cache of children opened by name (folder::get_child_cache), so
// a name asked for twice is found once, and through the parent's index of its subfolders' names
// (folder::get_subfolder_index), so that a folder is not walked again for each new subfolder: a
// folder of n subfolders is made in time that grows with n, not with its square. Only a missing
// name leads to a new folder: any other
// failure of the lookup (a broken table, a missing node) reaches the caller, so that a damaged
// hierarchy never gains a second folder of a name it already has.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "pst/messaging/folder.h"

namespace pstcore {

// Whether `f`'s PidTagDisplayName, read as text, is `name` character for character (letter case
// counts). Throws key_not_found<unsigned short> when the folder has no display name.
bool folder_name_equals(folder& f, const std::wstring& name);

// The subfolder of `parent` whose display name is exactly `name`: the cached one when it is still
// in use, else the first in hierarchy-table row order, which is then cached. Throws
// key_not_found<std::wstring> carrying the name when there is none; a subfolder row whose node is
// missing or whose name cannot be read throws that error instead.
boost::shared_ptr<folder> open_subfolder(const boost::shared_ptr<folder>& parent, const std::wstring& name);

// The subfolder of that exact name, made when there is none: a normal folder node whose parent is
// `parent`, with PidTagDisplayName, PidTagContainerClass when `container_class` is not empty,
// PidTagContentCount 0, PidTagContentUnreadCount 0 and PidTagSubfolders false, the same cells in a
// new row of the parent's hierarchy table, and hierarchy, contents and associated contents tables
// that start as copies of the store's templates (nodes 0x60D, 0x60E, 0x60F). The parent is marked
// as having subfolders, in its own properties and in its row of its parent's hierarchy table.
// Everything is saved into the database's pending changes, the parent's hierarchy table only with
// parent_row::saved (with parent_row::unsaved the caller saves it, by save_folder of the new folder
// or of the parent, before the database commits); nothing is committed. With new_folder::unsaved the
// new folder's node and tables are not saved either: the folder holds its three tables' nodes,
// opening each on first use (folder::unopened_table), and the caller saves them with the folder,
// once, by save_folder before the database commits. Errors of
// the lookup other than a missing name, and every error of the creation, reach the caller.
enum class parent_row { saved, unsaved };
enum class new_folder { saved, unsaved };
boost::shared_ptr<folder> create_subfolder(const boost::shared_ptr<folder>& parent, const std::wstring& name,
                                           const std::wstring& container_class,
                                           parent_row parent_table = parent_row::saved,
                                           new_folder saves = new_folder::saved);

// Saves `f`'s opened tables (hierarchy, contents, associated contents) and those of its tables
// that a new folder holds unopened (which it opens from the file from then on), its row in its parent's
// hierarchy table when it has a parent folder (with parent_row::unsaved the caller saves that
// table before the database commits), and its node.
void save_folder(folder& f, parent_row parent_table = parent_row::saved);

}  // namespace pstcore
