// Where the exporters are chosen: one line each.
#include "daemon.h"
#include "ipfix.h"
#include "netflow_v1v5.h"
#include "zeq.h"

namespace {

struct ExporterEntry {
    int version;
    exporter_factory make;
};

constexpr ExporterEntry EXPORTERS[] = {
    {1, make_netflow_v1},
    {5, make_netflow_v5},
    {9, make_netflow_v9},
    {10, make_ipfix},
};

} // namespace

exporter_factory find_exporter(int version) {
    for (const ExporterEntry &e : EXPORTERS)
        if (e.version == version) return e.make;
    return nullptr;
}
