// The link step: from a captured frame to the pfsync message it carries, one decoder per link
// type, chosen once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

enum class LinkSkip : uint8_t {
    none,
    runt,
    not_ipv4,
    other_protocol,
    bad_ip_header,
    fragment,
    ttl,
    count_
};
const char *link_skip_name(LinkSkip s);

struct LinkFrame {
    std::span<const uint8_t> message;
    uint8_t sender[4];
    LinkSkip skip;
};
using link_decode_fn = LinkFrame (*)(std::span<const uint8_t> frame);

struct LinkType {
    int linktype;
    const char *name;
    link_decode_fn decode;
    bool in_ip;
    size_t max_header;
};

const LinkType *find_link_type(int dlt);
std::string link_type_list();
std::string kernel_filter(const LinkType &lt, const char *user_expr);
size_t link_snaplen();
