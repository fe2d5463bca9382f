#include "pst/messaging/subfolder.h"

#include <boost/make_shared.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "pst/messaging/message.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

constexpr unsigned int nid_type_normal_folder = 0x02;
constexpr unsigned int nid_type_hierarchy_table = 0x0D;
constexpr unsigned int nid_type_contents_table = 0x0E;
constexpr unsigned int nid_type_associated_contents_table = 0x0F;

// The tables a new folder starts from, kept by every message store.
constexpr node_id hierarchy_table_template = 0x60D;
constexpr node_id contents_table_template = 0x60E;
constexpr node_id associated_contents_table_template = 0x60F;

constexpr prop_tag tag_folder_name = 0x3001001F;      // PidTagDisplayName
constexpr prop_tag tag_container_class = 0x3613001F;  // PidTagContainerClass
constexpr prop_tag tag_subfolders = 0x360A000B;       // PidTagSubfolders

// A hierarchy table of another writer may lack a column this store fills in.
void ensure_column(table_impl& t, prop_tag tag) {
  if (!t.has_column(tag)) t.add_column(tag);
}

// A property that stands in its entry, set in the folder's properties and in its row.
void write_fixed(property_bag& bag, table_impl& hierarchy, uint64_t row, prop_tag tag, uint32_t value) {
  bag.write_inline_prop(tag, value);
  ensure_column(hierarchy, tag);
  hierarchy.set_cell_value(row, tag, value);
}

// A text property, as UTF-16LE without a terminator, in the folder's properties and in its row.
void write_text(property_bag& bag, table_impl& hierarchy, uint64_t row, prop_tag tag, const std::wstring& text) {
  const std::vector<uint8_t> bytes = ZentrelStringUtilities::WStringToUTF16LEBytes(text);
  bag.write_prop(tag, bytes);
  ensure_column(hierarchy, tag);
  hierarchy.write_cell(row, tag, bytes);
}

// A new table node `nid` holding a copy of the template's data and subnodes: saved, and opened by
// the folder when it first uses it (most new folders never read two of their three), or, when the
// folder is saved later, left unsaved in `unopened`, which the folder opens on first use and
// save_folder saves.
void copy_table_template(const boost::shared_ptr<db_context>& db, node_id nid, node_id template_nid, new_folder saves,
                         node& unopened) {
  const node created = db->create_node(nid);
  CopyTemplateForWrite(created, template_nid);
  if (saves == new_folder::saved) {
    created->save();
  } else {
    unopened = created;
  }
}

// The subfolders of `parent` by name (folder::subfolder_index), as the walk of its rows in order
// finds them up to `failure`: what reading the subfolder that stopped it threw (none when every one
// was read). Only a whole index is kept by the folder.
struct walked_index {
  std::unique_ptr<folder::subfolder_index> index;
  std::exception_ptr failure;
};

walked_index walk_subfolders(const boost::shared_ptr<folder>& parent) {
  walked_index walked{std::make_unique<folder::subfolder_index>(), nullptr};
  walked.index->rows = parent->get_hierarchy_table()->size();
  try {
    for (const boost::shared_ptr<folder> child : get_subfolders(parent)) {
      walked.index->first_by_name.emplace(
          const_property_object::read_prop_wstring(child->get_property_bag(), tag_folder_name), child->get_id());
    }
  } catch (...) {
    // Thrown to the caller once the rows before have been looked at, as a walk that stops at
    // the first folder of the name would.
    walked.failure = std::current_exception();
  }
  return walked;
}

// The first subfolder of `parent` named exactly `name`, in hierarchy-table row order; empty when
// there is none. The rows are walked once, into the folder's index, and again only when the table
// has rows the index does not know or a folder it names no longer has that name.
boost::shared_ptr<folder> find_subfolder(const boost::shared_ptr<folder>& parent, const std::wstring& name) {
  std::unique_ptr<folder::subfolder_index>& kept = parent->get_subfolder_index();
  if (kept && kept->rows != parent->get_hierarchy_table()->size()) kept.reset();
  for (int walks = 0; walks < 2; ++walks) {
    walked_index walked;
    if (!kept) walked = walk_subfolders(parent);
    const folder::subfolder_index& index = kept ? *kept : *walked.index;
    const auto found = index.first_by_name.find(name);
    if (found != index.first_by_name.end()) {
      const boost::shared_ptr<db_context>& db = parent->get_db();
      const boost::shared_ptr<folder> child = make_shared_folder(db, db->lookup_node(found->second), parent);
      if (folder_name_equals(*child, name)) {
        if (!kept && !walked.failure) kept = std::move(walked.index);
        return child;
      }
      kept.reset();
      continue;
    }
    if (walked.failure) std::rethrow_exception(walked.failure);
    if (!kept) kept = std::move(walked.index);
    return {};
  }
  return {};
}

}  // namespace

bool folder_name_equals(folder& f, const std::wstring& name) {
  return const_property_object::read_prop_wstring(f.get_property_bag(), tag_folder_name) == name;
}

namespace {

// open_subfolder's folder; empty when there is none of the name.
boost::shared_ptr<folder> cached_or_found_subfolder(const boost::shared_ptr<folder>& parent, const std::wstring& name) {
  folder::child_cache& cache = parent->get_child_cache();
  const auto cached = cache.find(name);
  if (cached != cache.end()) {
    if (boost::shared_ptr<folder> alive = cached->second.lock()) return alive;
    // A folder nobody holds any more is looked up again rather than created a second time.
    cache.erase(cached);
  }
  boost::shared_ptr<folder> found = find_subfolder(parent, name);
  if (found) cache[name] = found;
  return found;
}

}  // namespace

boost::shared_ptr<folder> open_subfolder(const boost::shared_ptr<folder>& parent, const std::wstring& name) {
  boost::shared_ptr<folder> found = cached_or_found_subfolder(parent, name);
  if (!found) throw key_not_found<std::wstring>(name);
  return found;
}

boost::shared_ptr<folder> create_subfolder(const boost::shared_ptr<folder>& parent, const std::wstring& name,
                                           const std::wstring& container_class, parent_row parent_table,
                                           new_folder saves) {
  // Only a missing name makes a new folder.
  if (boost::shared_ptr<folder> found = cached_or_found_subfolder(parent, name)) return found;

  const boost::shared_ptr<db_context>& db = parent->get_db();
  // A file whose id counter lags behind its folders would hand out an id in use: such ids are
  // passed over.
  node_id nid = db->alloc_nid(nid_type_normal_folder);
  while (db->node_exists(nid)) nid = db->alloc_nid(nid_type_normal_folder);
  const node created = db->create_node(nid);
  created->set_parent_id(parent->get_id());
  const boost::shared_ptr<folder> child = make_shared_folder(db, created, parent);

  table_impl& hierarchy = *parent->get_hierarchy_table();
  const uint64_t row = hierarchy.add_row(nid);
  // The lookup above made the index, or found the name cached: it is kept up only when it knew
  // every row before this one.
  std::unique_ptr<folder::subfolder_index>& names = parent->get_subfolder_index();
  if (names && names->rows + 1 == hierarchy.size()) {
    names->first_by_name.emplace(name, nid);
    names->rows = hierarchy.size();
  }

  // The parent says so from its first subfolder on: its properties change, and are saved, once.
  property_bag& parent_bag = parent->get_property_bag();
  const bool parent_marked = parent_bag.prop_exists(tag_subfolders) && parent_bag.get_value_4(tag_subfolders) == 1;
  if (!parent_marked) parent_bag.write_inline_prop(tag_subfolders, 1);
  if (const boost::shared_ptr<folder>& grandparent = parent->get_parent()) {
    table_impl& above = *grandparent->get_hierarchy_table();
    const uint64_t at = above.lookup_row(parent->get_id());
    // The parent's row says so already from its first subfolder on.
    if (!above.prop_exists(at, tag_subfolders) || above.get_cell_value(at, tag_subfolders) != 1) {
      ensure_column(above, tag_subfolders);
      above.set_cell_value(at, tag_subfolders, 1);
      above.save();
    }
  }

  property_bag& bag = child->get_property_bag();
  write_text(bag, hierarchy, row, tag_folder_name, name);
  if (!container_class.empty()) write_text(bag, hierarchy, row, tag_container_class, container_class);
  write_fixed(bag, hierarchy, row, tag_content_count, 0);
  write_fixed(bag, hierarchy, row, tag_content_unread_count, 0);
  write_fixed(bag, hierarchy, row, tag_subfolders, 0);

  const unsigned int index = nid >> 5;
  copy_table_template(db, db->make_nid(nid_type_hierarchy_table, index), hierarchy_table_template, saves,
                      child->unopened_table(folder::table_kind::hierarchy));
  copy_table_template(db, db->make_nid(nid_type_contents_table, index), contents_table_template, saves,
                      child->unopened_table(folder::table_kind::contents));
  copy_table_template(db, db->make_nid(nid_type_associated_contents_table, index), associated_contents_table_template,
                      saves, child->unopened_table(folder::table_kind::associated_contents));

  // What changed is saved, each once: the parent's hierarchy table (unless its caller saves it
  // later) and properties, and the new folder's properties (its tables were saved as they were
  // made) unless its caller saves the folder later.
  if (parent_table == parent_row::saved) hierarchy.save();
  if (!parent_marked) parent_bag.get_node()->save();
  if (saves == new_folder::saved) child->get_property_bag().get_node()->save();
  parent->get_child_cache()[name] = child;
  return child;
}

void save_folder(folder& f, parent_row parent_table) {
  const std::pair<boost::shared_ptr<table>*, folder::table_kind> tables[] = {
      {&f.hierarchy_table_handle(), folder::table_kind::hierarchy},
      {&f.contents_table_handle(), folder::table_kind::contents},
      {&f.associated_contents_table_handle(), folder::table_kind::associated_contents}};
  for (const auto& [handle, kind] : tables) {
    node& unopened = f.unopened_table(kind);
    if (*handle) {
      (**handle)->save();
    } else if (unopened) {
      // A table never opened is saved as it was made; from then on the folder opens it from the file.
      unopened->save();
      unopened.reset();
    }
  }
  const boost::shared_ptr<folder>& parent = f.get_parent();
  if (parent && parent_table == parent_row::saved) parent->get_hierarchy_table()->save();
  f.get_property_bag().get_node()->save();
}

}  // namespace pstcore
