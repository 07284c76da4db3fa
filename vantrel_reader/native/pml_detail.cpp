// The class decoders live in pml_detail_process, pml_detail_registry,
// pml_detail_filesystem and pml_detail_network; the shared reader, builder
// and formatters in pml_detail_common.
#include "pml_detail.h"

namespace vantrel {

}  // namespace vantrel
