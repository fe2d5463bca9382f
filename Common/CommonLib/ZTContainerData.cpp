/*
 * Instantiates the template once for each container the header declares extern.
 */
#include "Common/CommonLib/ZTContainerData.h"

template class ZTContainerData<std::string>;
template class ZTContainerData<std::vector<unsigned char>>;
template class ZTContainerData<ZTFixedBytes>;
