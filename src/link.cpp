// The link step (only link type PFSYNC for now).
#include "link.h"

#include <pcap/pcap.h>

#include "pfsync.h"

namespace {

LinkFrame decode_pfsync(std::span<const uint8_t> frame) { return {frame, {}, LinkSkip::none}; }

constexpr LinkType LINK_TYPES[] = {
    {LINKTYPE_PFSYNC, "PFSYNC", decode_pfsync, false, 0},
};

} // namespace

const char *link_skip_name(LinkSkip s) {
    static constexpr const char *NAMES[] = {"none",  "runt_link", "not_ipv4", "other_proto",
                                            "bad_ip", "fragment",  "ttl"};
    const auto k = static_cast<size_t>(s);
    return k < sizeof NAMES / sizeof NAMES[0] ? NAMES[k] : "unknown";
}

const LinkType *find_link_type(int dlt) {
    for (const LinkType &lt : LINK_TYPES)
        if (lt.linktype == dlt) return &lt;
    return nullptr;
}
std::string link_type_list() { return "PFSYNC"; }
std::string kernel_filter(const LinkType &, const char *user_expr) {
    return user_expr != nullptr ? user_expr : "";
}
size_t link_snaplen() { return PFSYNC_MAXLEN; }
