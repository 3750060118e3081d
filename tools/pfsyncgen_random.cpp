// pfsyncgen generator mode: seeded random deletion messages for benchmarks and soak runs.
#include "pfsyncgen.h"

namespace pfsyncgen {

bool generate_random(const RandomOptions &, Capture &, Totals &, uint64_t &) {
    std::fprintf(stderr, "pfsyncgen: --random is not built yet\n");
    return false;
}

} // namespace pfsyncgen
