// Where the exporters are chosen: one line each.
#include "exporters.h"
#include "ipfix.h"
#include "netflow_v1v5.h"
#include "zeq.h"

namespace {

struct ExporterEntry {
    int version;
    ExporterFactory make;
    const char *name; // where the number alone does not say it
};

constexpr ExporterEntry EXPORTERS[] = {
    {1, make_netflow_v1, nullptr},
    {5, make_netflow_v5, nullptr},
    {9, make_netflow_v9, nullptr},
    {10, make_ipfix, "IPFIX"},
};

} // namespace

ExporterFactory find_exporter(int version) {
    for (const ExporterEntry &e : EXPORTERS)
        if (e.version == version) return e.make;
    return nullptr;
}

std::string exporter_versions() {
    std::string out;
    for (const ExporterEntry &e : EXPORTERS) {
        if (!out.empty()) out += ", ";
        out += std::to_string(e.version);
        if (e.name != nullptr) out += std::string(" (") + e.name + ")";
    }
    return out;
}
