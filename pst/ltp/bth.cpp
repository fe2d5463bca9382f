/*
 * Instantiates the leaf and intermediate nodes once for the three key and value pairs that the
 * header declares extern.
 */
#include "pst/ltp/bth.h"

namespace pstcore {

template class bth_leaf_node<unsigned short, disk::prop_entry>;
template class bth_nonleaf_node<unsigned short, disk::prop_entry>;
template class bth_leaf_node<unsigned int, unsigned short>;
template class bth_nonleaf_node<unsigned int, unsigned short>;
template class bth_leaf_node<unsigned int, unsigned int>;
template class bth_nonleaf_node<unsigned int, unsigned int>;

}  // namespace pstcore
