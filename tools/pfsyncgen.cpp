// SPDX-License-Identifier: BSD-2-Clause
// pfsyncgen: writes pcap files of pfsync version 3 messages (link type PFSYNC, or inside IPv4 on
// Ethernet, cooked, raw IP and loopback links) from a text description, or from a seeded random
// generator for large captures.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "pfsyncgen.h"
#include "version.h"

namespace pfsyncgen {
namespace {

const char USAGE[] =
    "usage: pfsyncgen [-q] [--totals] [--link KIND] [--vlan ID[,ID]] [-o FILE] [DESCFILE]\n"
    "       pfsyncgen --random N [--seed S] [--per-msg A-B] [--mtu M] [--mix high|zipf]\n"
    "                 [--inside K] [--outside K] [--v6 FRACTION] [--big FRACTION]\n"
    "                 [--nat FRACTION] [--noise FRACTION] [--link KIND] [--vlan ID[,ID]]\n"
    "                 [--packets-out FILE] [--packets-per-conn K] [-q] [--totals] [-o FILE]\n"
    "       pfsyncgen --version\n"
    "Writes a pcap file of pfsync version 3 messages to FILE, or to standard output when -o is\n"
    "not given (or is -) and standard output is not a terminal.\n"
    "--link: pfsync (default; link type PFSYNC, bare messages), or each message in an IPv4\n"
    "packet (protocol 240, TTL 255, 192.0.2.1 to 224.0.0.240) on ethernet, vlan (802.1Q tag;\n"
    "--vlan ID, default 100, or OUTER,INNER for 802.1ad), sll, sll2, raw, ipv4 or null.\n"
    "Description lines (read from DESCFILE or standard input; # starts a comment):\n"
    "  message [action=del|ins|upd|N] [version=N] [count=N] [caplen=N] [extra=N]\n"
    "          [time=SECS[.FRAC]] [src=ADDR] [dst=ADDR] [ttl=N] [frag=df|mf|offset[,...]]\n"
    "          [ipopts=N]\n"
    "  state [af=inet|inet6|N] [proto=tcp|udp|icmp|N] [dir=in|out|inout|N]\n"
    "        [lan=ADDR[:PORT]] [ext=ADDR[:PORT]] [gwy=ADDR[:PORT]] [rt=ADDR]\n"
    "        [pkts=A,B] [bytes=A,B] [creation=SECS] [ifname=NAME]\n"
    "  raw HEX\n"
    "  noise arp|ipv6|icmp|udp|proto=N\n"
    "src= to ipopts= set the message's IPv4 header and need --link; gwy (the translated\n"
    "endpoint) is lan's copy by default, and a gwy without a port keeps lan's port.\n"
    "Generator: N random deleted states in messages of A-B states, seed S (default 1): 1-8,\n"
    "or 1-6 on a link of IPv4 packets, where a message of B states must fit the MTU M (1500;\n"
    "the IPv4 packet's bytes); --mix high (default): --inside and --outside addresses (1000 each) "
    "drawn\n"
    "uniformly; --mix zipf: outside addresses drawn from a Zipf law over --outside (10^6);\n"
    "--v6: fraction of IPv6 states (0.2); --big: fraction with a counter above 2^32 (0.01);\n"
    "--nat: fraction of translated states (0); --noise: fraction of frames that tallyd skips\n"
    "(0, below 1; needs --link); --packets-out: also an Ethernet capture of K packets per\n"
    "connection (10).\n"
    "--totals prints what a collector should receive; -q drops the generator's summary.\n";

constexpr uint16_t DEFAULT_VLAN = 100;

// The option checks in main() carry on after a bad value as if it had been accepted, so they rely
// on this function ending the process.
[[noreturn]] void usage_error() {
    std::fputs(USAGE, stderr);
    std::exit(1);
}

// ---- Description mode ----

struct Message {
    // Line number of the line that started this message. Some errors show up only when a later
    // line or the end of input closes the message, and they are reported against this line.
    int line = 0;
    // A raw message is written from raw_bytes alone; build_frame() then ignores version, action,
    // count, extra and states.
    bool raw = false;
    bool noise = false;
    Noise noise_kind = Noise::arp;
    uint8_t noise_proto = 0;
    IpParams ip;
    std::vector<uint8_t> raw_bytes;
    uint8_t version = PFSYNC_VERSION;
    uint8_t action = PFSYNC_ACT_DEL;
    // Unset means the number of states that follow. A set value goes into the header as it is,
    // even when it disagrees with the states, which is how a wrong count is written on purpose.
    std::optional<uint8_t> count;
    // How many of the message's own bytes are captured. Link and IPv4 headers come on top of it,
    // and unset captures the whole frame.
    std::optional<uint32_t> caplen;
    // Number of filler bytes appended after the last state, taken from JUNK in a cycle of four.
    uint32_t extra = 0;
    // Absolute time in microseconds. It also moves the clock for the messages after it, which
    // continue from here in steps of STEP_USEC.
    std::optional<uint64_t> time_usec;
    std::vector<pfsync_state> states;
};

// A description error: the text, and the line it belongs to.
struct Error {
    int line;
    std::string text;
};

// Accepts decimal digits only: no sign, blank or empty text. The variable out is written only on
// success, so a caller's default survives a failure. The limit of 20 characters is the length of
// UINT64_MAX, and leading zeros count towards it.
bool parse_u64(std::string_view s, uint64_t max, uint64_t &out) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        unsigned digit = static_cast<unsigned>(ch - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes; for a digit 6 the
        // limit drops to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v > max) return false;
    out = v;
    return true;
}

// The cast cuts high bits without notice, so max must not exceed what T can hold.
template <typename T> bool parse_uint(std::string_view s, uint64_t max, T &out) {
    uint64_t v;
    if (!parse_u64(s, max, v)) return false;
    out = static_cast<T>(v);
    return true;
}

// SECS[.FRAC], the fraction up to six digits.
bool parse_time(std::string_view s, uint64_t &usec) {
    auto dot = s.find('.');
    uint64_t secs, frac = 0;
    // Without a dot, find() gives npos and substr() takes the whole text. Seconds are held to 32
    // bits, which also keeps the multiplication by 1000000 below far from the 64-bit limit.
    if (!parse_u64(s.substr(0, dot), UINT32_MAX, secs)) return false;
    if (dot != std::string_view::npos) {
        auto f = s.substr(dot + 1);
        if (f.empty() || f.size() > 6 || !parse_u64(f, 999999, frac)) return false;
        // Scales by the number of digits written, not by the value, so leading zeros count: "12.5"
        // gives 500000 and "12.05" gives 5 times 10 four times, 50000. The latter returns
        // 12050000.
        for (size_t i = f.size(); i < 6; i++)
            frac *= 10;
    }
    usec = secs * 1000000 + frac;
    return true;
}

// One word of the description language and the byte it stands for in a message.
struct Named {
    const char *name;
    uint8_t value;
};
constexpr Named ACTIONS[] = {{"ins", 1}, {"upd", 2}, {"del", 3}};
constexpr Named FAMILIES[] = {{"inet", PFSYNC_AF_INET}, {"inet6", PFSYNC_AF_INET6}};
constexpr Named DIRECTIONS[] = {{"inout", PF_INOUT}, {"in", PF_IN}, {"out", PF_OUT}};
// "icmp" is resolved against the family once the whole line is read (ICMPv6 for inet6).
constexpr uint8_t PROTO_ICMP_ANY = 255;
constexpr Named PROTOCOLS[] = {{"tcp", 6}, {"udp", 17}, {"icmp", PROTO_ICMP_ANY}, {"icmp6", 58}};

// Tries the words first and then a plain number from 0 to 255, so a description can also write
// values that have no name here.
template <size_t N> bool parse_named(std::string_view s, const Named (&t)[N], uint8_t &out) {
    for (const auto &n : t)
        if (s == n.name) {
            out = n.value;
            return true;
        }
    return parse_uint(s, 255, out);
}

// An address, with an optional port: 192.0.2.1, 192.0.2.1:80, 2001:db8::1, [2001:db8::1]:80.
struct Endpoint {
    // Tells how much of addr is in use: 16 bytes when true, the first 4 when false.
    bool v6 = false;
    uint8_t addr[16] = {};
    uint16_t port = 0;
};

bool parse_endpoint(std::string_view s, bool with_port, Endpoint &e, std::string &why) {
    std::string host;
    std::string_view port;
    if (!s.empty() && s[0] == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) {
            why = "missing ']'";
            return false;
        }
        host = s.substr(1, close - 1);
        auto rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || !with_port) {
                why = "unexpected text after ']'";
                return false;
            }
            port = rest.substr(1);
            if (port.empty()) {
                why = "empty port";
                return false;
            }
        }
    } else {
        // Exactly one colon means an IPv4 address with a port. Two or more mean a bare IPv6
        // address, whose last group could not be told from a port, so a port on IPv6 needs the
        // brackets.
        auto colon = s.find(':');
        if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
            host = s.substr(0, colon);
            port = s.substr(colon + 1);
            if (!with_port || port.empty()) {
                why = with_port ? "empty port" : "a port is not allowed here";
                return false;
            }
        } else {
            host = s; // IPv6 without brackets (no port), or IPv4 without a port
        }
    }
    // inet_pton() needs a terminated string, which a string_view does not promise; that is why
    // host is a std::string. An IPv4 address fills only the first 4 bytes of addr.
    if (inet_pton(AF_INET, host.c_str(), e.addr) == 1) {
        e.v6 = false;
    } else if (inet_pton(AF_INET6, host.c_str(), e.addr) == 1) {
        e.v6 = true;
    } else {
        why = "not an IPv4 or IPv6 address";
        return false;
    }
    // An empty port here can only mean that none was written, because "host:" and "[host]:" were
    // refused above.
    if (!port.empty() && !parse_uint(port, 65535, e.port)) {
        why = "bad port";
        return false;
    }
    return true;
}

// Whether an endpoint that parsed has a port: 192.0.2.1:80 or [2001:db8::1]:80.
bool has_port(std::string_view s) {
    // Relies on parse_endpoint() having accepted the text: a bracketed form then ends either in
    // ']' or in the digits of a port.
    if (!s.empty() && s[0] == '[') return s.back() != ']';
    auto colon = s.find(':');
    return colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos;
}

// The tokens are views into line, so they are valid only as long as its buffer is unchanged;
// read_description() finishes with them before it reads the next line.
std::vector<std::string_view> tokens_of(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        // Carriage returns count as blanks, so files with CRLF line ends read the same.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            i++;
        if (i >= line.size() || line[i] == '#') break; // a token starting with # ends the line
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
            j++;
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Splits key=value; refuses tokens without '=' and repeated keys.
bool split_kv(std::string_view tok, std::vector<std::string_view> &seen, std::string_view &key,
              std::string_view &val, std::string &why) {
    // Splits at the first '=', so the value may contain further ones. It may also be empty;
    // rejecting that is left to the parser of the key.
    auto eq = tok.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        why = "expected key=value, got '" + std::string(tok) + "'";
        return false;
    }
    key = tok.substr(0, eq);
    val = tok.substr(eq + 1);
    // The caller keeps one seen list per line, so the same key may appear again on the next line.
    for (auto k : seen)
        if (k == key) {
            why = "key '" + std::string(key) + "' given twice";
            return false;
        }
    seen.push_back(key);
    return true;
}

std::string bad_value(std::string_view key, std::string_view val) {
    return "bad value for " + std::string(key) + ": '" + std::string(val) + "'";
}

// The IPv4 header's keys of a message line; why stays empty for a plain bad value.
bool parse_ip_key(std::string_view key, std::string_view val, IpParams &ip, std::string &why) {
    // A failed inet_pton() leaves why empty, and parse_message() then words the error itself.
    if (key == "src" || key == "dst") {
        std::string a(val);
        return inet_pton(AF_INET, a.c_str(), key == "src" ? ip.src : ip.dst) == 1;
    }
    if (key == "ttl") return parse_uint(val, 255, ip.ttl);
    // The value is the length of the options in bytes. The IPv4 header length field counts 4-byte
    // words and ends at 60 bytes, of which 20 are the fixed part, hence multiples of 4 up to 40.
    if (key == "ipopts") {
        if (parse_uint(val, 40, ip.options) && ip.options % 4 == 0) return true;
        why = bad_value(key, val) + " (a multiple of 4, at most 40)";
        return false;
    }
    // frag=WORD[,WORD...]: df, mf, offset (a fragment 1480 bytes in, the second of a pair)
    if (val.empty()) return false;
    // The words add up, so "df,mf" sets both flags. IPv4 counts fragment offsets in units of 8
    // bytes, so "offset" stores 1480 / 8 = 185. A trailing comma leaves an empty word, which
    // matches nothing and is refused.
    for (;;) {
        auto comma = val.find(',');
        auto word = val.substr(0, comma);
        if (word == "df")
            ip.df = true;
        else if (word == "mf")
            ip.mf = true;
        else if (word == "offset")
            ip.offset = 1480 / 8;
        else
            return false;
        if (comma == std::string_view::npos) return true;
        val = val.substr(comma + 1);
    }
}

bool parse_message(const std::vector<std::string_view> &tok, Link link, Message &m,
                   std::string &why) {
    std::vector<std::string_view> seen;
    // Starts at 1 because token 0 is the word "message" itself.
    for (size_t i = 1; i < tok.size(); i++) {
        std::string_view key, val;
        if (!split_kv(tok[i], seen, key, val, why)) return false;
        bool ok;
        if (key == "action") {
            ok = parse_named(val, ACTIONS, m.action);
        } else if (key == "version") {
            ok = parse_uint(val, 255, m.version);
        } else if (key == "count") {
            uint8_t c = 0;
            ok = parse_uint(val, 255, c);
            // Storing a value also makes the optional set, so "count=0" differs from no count at
            // all. After a failed parse the stored 0 does not matter, because the caller gives up.
            m.count = c;
        } else if (key == "caplen") {
            uint32_t c = 0;
            // Only the absolute limit can be tested here. Whether caplen exceeds the message
            // depends on the states still to come, so finish_message() compares the two.
            ok = parse_uint(val, MAX_FRAME, c);
            m.caplen = c;
        } else if (key == "extra") {
            ok = parse_uint(val, MAX_FRAME, m.extra);
        } else if (key == "time") {
            uint64_t t = 0;
            ok = parse_time(val, t);
            m.time_usec = t;
        } else if (key == "src" || key == "dst" || key == "ttl" || key == "frag" ||
                   key == "ipopts") {
            // A bare pfsync capture has no IPv4 header in which these values could go.
            if (link == Link::pfsync) {
                why = "key '" + std::string(key) + "' needs --link other than pfsync";
                return false;
            }
            ok = parse_ip_key(key, val, m.ip, why);
            // A reason already given by parse_ip_key() is more precise than the general text
            // below, so it must not be overwritten.
            if (!ok && !why.empty()) return false;
        } else {
            why = "unknown key '" + std::string(key) + "' on a message line";
            return false;
        }
        if (!ok) {
            why = bad_value(key, val);
            return false;
        }
    }
    return true;
}

// Both numbers are required. A third one is refused, because the second comma then falls into the
// text for b, where only digits pass.
bool parse_pair(std::string_view s, uint64_t &a, uint64_t &b) {
    auto comma = s.find(',');
    return comma != std::string_view::npos && parse_u64(s.substr(0, comma), UINT64_MAX, a) &&
           parse_u64(s.substr(comma + 1), UINT64_MAX, b);
}

// Keys may come in any order: the loop only collects values, and whatever depends on several keys
// (icmp, the default for gwy, the family check) is settled after it. Addresses are copied into st
// last.
bool parse_state(const std::vector<std::string_view> &tok, pfsync_state &st, std::string &why) {
    // Clears the caller's uninitialised state, so fields without a key are written as zero, and so
    // are the unused 12 bytes of an IPv4 address.
    st = pfsync_state{};
    // A state without these keys is an outgoing IPv4 TCP one.
    uint8_t af = PFSYNC_AF_INET, proto = 6, dir = PF_OUT;
    // The four address keys share one parsing path through this table. The code below picks
    // entries by position (0 lan, 1 ext, 2 gwy, 3 rt), so their order must stay.
    struct HostArg {
        const char *key;
        bool with_port;
        bool given = false;
        Endpoint e;
    } hosts[] = {{"lan", true, false, {}},
                 {"ext", true, false, {}},
                 {"gwy", true, false, {}},
                 {"rt", false, false, {}}};
    bool gwy_port_given = false;
    std::vector<std::string_view> seen;
    for (size_t i = 1; i < tok.size(); i++) {
        std::string_view key, val;
        if (!split_kv(tok[i], seen, key, val, why)) return false;
        bool ok = true;
        HostArg *host = nullptr;
        for (auto &h : hosts)
            if (key == h.key) host = &h;
        if (host != nullptr) {
            std::string w;
            if (!parse_endpoint(val, host->with_port, host->e, w)) {
                why = bad_value(key, val) + " (" + w + ")";
                return false;
            }
            if (host == &hosts[2]) gwy_port_given = has_port(val);
            host->given = true;
        } else if (key == "af") {
            ok = parse_named(val, FAMILIES, af);
        } else if (key == "proto") {
            ok = parse_named(val, PROTOCOLS, proto);
        } else if (key == "dir") {
            ok = parse_named(val, DIRECTIONS, dir);
        } else if (key == "pkts" || key == "bytes") {
            uint64_t a = 0, b = 0;
            ok = parse_pair(val, a, b);
            auto &c = key == "pkts" ? st.packets : st.bytes;
            put_counter(c[0], a);
            put_counter(c[1], b);
        } else if (key == "creation") {
            uint32_t secs = 0;
            ok = parse_uint(val, UINT32_MAX, secs);
            put32(st.creation, secs);
        } else if (key == "ifname") {
            // A name as long as the field fills it completely and has no terminating zero; shorter
            // names are padded with the zeros set at the start.
            ok = val.size() <= sizeof st.ifname;
            if (ok)
                std::memcpy(st.ifname, val.data(), val.size());
            else
                why = "ifname longer than 16 bytes: '" + std::string(val) + "'";
            if (!ok) return false;
        } else {
            why = "unknown key '" + std::string(key) + "' on a state line";
            return false;
        }
        if (!ok) {
            why = bad_value(key, val);
            return false;
        }
    }
    // Done after the loop so that "proto=icmp af=inet6" and "af=inet6 proto=icmp" both give 58,
    // while other families give 1.
    if (proto == PROTO_ICMP_ANY) proto = af == PFSYNC_AF_INET6 ? 58 : 1;
    // Without translation pf's gateway endpoint is the inside one; a translated address without
    // a port keeps the inside port, as address-only translation (binat, NPTv6) does.
    if (!hosts[2].given)
        hosts[2] = {"gwy", true, hosts[0].given, hosts[0].e};
    else if (!gwy_port_given)
        hosts[2].e.port = hosts[0].e.port;
    // Endpoints that were not given are skipped: their v6 is false, so they would count as IPv4
    // and fail in an inet6 state. A gwy copied from lan is tested like a written one. With an af
    // that is neither inet nor inet6, no address is refused.
    for (auto &h : hosts) {
        if (!h.given) continue;
        if ((af == PFSYNC_AF_INET && h.e.v6) || (af == PFSYNC_AF_INET6 && !h.e.v6)) {
            why = std::string(h.key) + ": " + (h.e.v6 ? "an IPv6" : "an IPv4") +
                  " address in a state of af=" + (af == PFSYNC_AF_INET ? "inet" : "inet6");
            return false;
        }
    }
    // Copies only as many bytes as the family uses.
    auto put_host = [](pfsync_state_host &dst, const Endpoint &e) {
        std::memcpy(dst.addr.addr8, e.addr, e.v6 ? 16 : 4);
        put16(dst.port, e.port);
    };
    put_host(st.lan, hosts[0].e);
    put_host(st.ext, hosts[1].e);
    put_host(st.gwy, hosts[2].e);
    std::memcpy(st.rt_addr.addr8, hosts[3].e.addr, hosts[3].e.v6 ? 16 : 4);
    st.af = af;
    st.proto = proto;
    st.direction = dir;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_raw(const std::vector<std::string_view> &tok, Message &m, std::string &why) {
    m.raw = true;
    // The tokens are joined before they are paired, so blanks may fall anywhere, even inside a
    // byte: "raw 0 1 02" is the two bytes 01 02. No digits at all gives an empty message.
    std::string digits;
    for (size_t i = 1; i < tok.size(); i++)
        digits += tok[i];
    if (digits.size() % 2 != 0) {
        why = "raw: odd number of hex digits";
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        // The first digit of a pair is the high half: "a5" becomes 10 << 4 | 5 = 165.
        int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            why = "raw: not a hex digit in '" + digits.substr(i, 2) + "'";
            return false;
        }
        m.raw_bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    if (m.raw_bytes.size() > MAX_FRAME) {
        why = "raw: frame longer than 65535 bytes";
        return false;
    }
    return true;
}

bool parse_noise(const std::vector<std::string_view> &tok, Link link, Message &m,
                 std::string &why) {
    m.noise = true;
    bool ok = tok.size() == 2;
    if (ok) {
        std::string_view k = tok[1];
        if (k == "arp")
            m.noise_kind = Noise::arp;
        else if (k == "ipv6")
            m.noise_kind = Noise::ipv6;
        else if (k == "icmp")
            m.noise_kind = Noise::icmp;
        else if (k == "udp")
            m.noise_kind = Noise::udp;
        else if (k.substr(0, 6) == "proto=") {
            m.noise_kind = Noise::proto;
            if (!parse_uint(k.substr(6), 255, m.noise_proto)) {
                why = bad_value("proto", k.substr(6));
                return false;
            }
            // Noise is counted in the totals as skipped, which would be wrong for a frame carrying
            // the pfsync protocol number.
            if (m.noise_proto == IPPROTO_PFSYNC) {
                why = "noise proto=240 is pfsync's own protocol: write a message line";
                return false;
            }
        } else {
            ok = false;
        }
    }
    if (!ok) {
        why = "noise: expected one of arp, ipv6, icmp, udp, proto=N";
        return false;
    }
    // Tested before noise_fits() so that a plain pfsync capture gets the message that names the
    // option to use.
    if (link == Link::pfsync) {
        why = "noise needs --link other than pfsync";
        return false;
    }
    if (!noise_fits(m.noise_kind, link)) {
        why = std::string("noise ") + noise_name(m.noise_kind) + " does not fit link type " +
              link_name(link);
        return false;
    }
    return true;
}

// Checks what can only be checked once a message is complete.
bool finish_message(const Message &m, std::string &why) {
    if (m.raw || m.noise) return true;
    // The header's count is a single byte, so more than 255 states would be cut when build_frame()
    // casts their number. An explicit count avoids that cast.
    if (!m.count && m.states.size() > 255) {
        why = "more than 255 states in one message (set count= to write them anyway)";
        return false;
    }
    // Must be the same sum that build_frame() uses for its buffer.
    size_t len = PFSYNC_HDRLEN + m.states.size() * PFSYNC_STATELEN + m.extra;
    if (len > MAX_FRAME) {
        why = "message of " + std::to_string(len) + " bytes is longer than 65535";
        return false;
    }
    // A caplen equal to the length is allowed and captures everything.
    if (m.caplen && *m.caplen > len) {
        why = "caplen=" + std::to_string(*m.caplen) + " is more than the message's " +
              std::to_string(len) + " bytes";
        return false;
    }
    return true;
}

// A "message" line opens a message, "state" lines add to the last element of msgs, and the next
// message, raw or noise line or the end of input closes it. On failure msgs may hold what was read
// so far, and err says where it stopped.
bool read_description(std::istream &in, Link link, std::vector<Message> &msgs, Error &err) {
    std::string line;
    int lineno = 0;
    bool open = false; // a message line is collecting states
    while (std::getline(in, line)) {
        lineno++;
        auto tok = tokens_of(line);
        if (tok.empty()) continue;
        // Set before parsing, so the line parsers only have to fill in the text.
        err.line = lineno;
        if (tok[0] == "message" || tok[0] == "raw" || tok[0] == "noise") {
            // The error belongs to the message being closed, not to the line that closes it, so
            // its own line number replaces the current one.
            if (open && !finish_message(msgs.back(), err.text)) {
                err.line = msgs.back().line;
                return false;
            }
            Message m;
            m.line = lineno;
            bool ok = tok[0] == "raw"     ? parse_raw(tok, m, err.text)
                      : tok[0] == "noise" ? parse_noise(tok, link, m, err.text)
                                          : parse_message(tok, link, m, err.text);
            if (!ok) return false;
            // Raw and noise entries take no states, so a "state" line straight after one is
            // refused.
            open = tok[0] == "message";
            msgs.push_back(std::move(m));
        } else if (tok[0] == "state") {
            if (!open) {
                err.text = "'state' outside a message (a 'message' line must come first)";
                return false;
            }
            pfsync_state st;
            if (!parse_state(tok, st, err.text)) return false;
            msgs.back().states.push_back(st);
        } else {
            err.text = "unknown line type '" + std::string(tok[0]) + "'";
            return false;
        }
    }
    // getline() stops in the same way at the end of input and on a read error; bad() tells them
    // apart, so a half-read description is not taken for a complete one.
    if (in.bad()) {
        err.line = lineno;
        err.text = "read error";
        return false;
    }
    // The last message has no following line to close it, so it is checked here.
    if (open && !finish_message(msgs.back(), err.text)) {
        err.line = msgs.back().line;
        return false;
    }
    return true;
}

// Builds the pfsync message alone, without link or IPv4 headers. The buffer gets its final size
// first and the writer then fills it in order: header, states, filler. A new part has to be added
// to the size as well.
void build_frame(const Message &m, std::vector<uint8_t> &buf) {
    if (m.raw) {
        buf = m.raw_bytes;
        return;
    }
    buf.assign(PFSYNC_HDRLEN + m.states.size() * PFSYNC_STATELEN + m.extra, 0);
    wire::Writer w(buf);
    pfsync_header h{};
    h.version = m.version;
    h.af = 0; // pf leaves the header's family 0; readers ignore it
    h.action = m.action;
    // The cast loses nothing, because finish_message() let at most 255 states through when no
    // count was given.
    h.count = m.count ? *m.count : static_cast<uint8_t>(m.states.size());
    w.bytes(wire::bytes_of(h));
    for (const auto &st : m.states)
        w.bytes(wire::bytes_of(st));
    for (uint32_t i = 0; i < m.extra; i++)
        w.u8(JUNK[i % 4]);
}

// Works in two passes: the whole description is read and checked, then each message is built,
// wrapped for the link, written and counted. Returns the exit status of the program.
int run_description(const char *descfile, const LinkOptions &link, Capture &out, bool totals,
                    FILE *totals_out) {
    std::vector<Message> msgs;
    Error err{0, {}};
    std::string name = descfile ? descfile : "<stdin>";
    bool ok;
    if (descfile != nullptr) {
        std::ifstream f(descfile);
        if (!f) {
            std::fprintf(stderr, "pfsyncgen: %s: %s\n", descfile, std::strerror(errno));
            return 1;
        }
        ok = read_description(f, link.kind, msgs, err);
    } else {
        ok = read_description(std::cin, link.kind, msgs, err);
    }
    if (!ok) {
        std::fprintf(stderr, "pfsyncgen: %s:%d: %s\n", name.c_str(), err.line, err.text.c_str());
        return 1;
    }
    // Only a description read without error opens the output, so a mistake leaves no file.
    if (!capture_open(out, out.path, link_dlt(link.kind))) return 1;
    Totals t;
    std::vector<uint8_t> buf, frame;
    FrameWriter fw(link);
    uint64_t now = START_USEC;
    bool first = true;
    for (const auto &m : msgs) {
        // The first message gets START_USEC unless it has its own time. After "time=100", for
        // example, the clock is 100000000 and the next untimed message gets that plus STEP_USEC.
        // Times may go backwards if the description says so.
        if (m.time_usec)
            now = *m.time_usec;
        else if (!first)
            now += STEP_USEC;
        first = false;
        // A noise frame is complete as FrameWriter makes it, so it skips the message building and
        // the caplen cut, and counts only as skipped.
        if (m.noise) {
            fw.noise(m.noise_kind, m.noise_proto, frame);
            capture_frame(out, now, frame, static_cast<uint32_t>(frame.size()));
            totals_add_skipped(t, true);
            continue;
        }
        build_frame(m, buf);
        // A view into buf or frame, not a copy; both vectors are reused on the next round, so it
        // must not be kept. off is where the message starts within it: 0 for a bare message,
        // otherwise the value returned by ipv4(). Raw messages are wrapped in IPv4 in the same
        // way.
        std::span<const uint8_t> captured(buf);
        size_t off = 0;
        if (link.kind != Link::pfsync) {
            off = fw.ipv4(m.ip, buf, frame);
            captured = frame;
        }
        // caplen counts the message's bytes, whatever the link puts before them.
        if (m.caplen && *m.caplen < buf.size()) captured = captured.first(off + *m.caplen);
        // The last argument is the full length of the frame, which pcap records beside the
        // captured bytes, so a cut frame can be recognised as cut.
        capture_frame(out, now, captured,
                      static_cast<uint32_t>(link.kind == Link::pfsync ? buf.size() : frame.size()));
        // Frames counted here take the headers off first and limit the rest to the message's
        // length, so bytes that the link adds before or after it are left out. With a caplen, only
        // the captured part is counted.
        if (m.ip.dropped())
            totals_add_skipped(t, false);
        else
            totals_add_frame(t, captured.subspan(off, std::min(captured.size() - off, buf.size())));
    }
    // Totals are printed only once the capture has been closed without error.
    if (!capture_close(out)) return 1;
    if (totals) totals_print(t, totals_out);
    return 0;
}

bool parse_fraction(const char *s, double &out) {
    char *end;
    errno = 0;
    double v = std::strtod(s, &end);
    // The range test is written as a negated "inside" so that NaN, which strtod() accepts and
    // which fails every comparison, is refused too. end == s means that no number was found, and a
    // character left at end means trailing text.
    if (errno != 0 || end == s || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
    out = v;
    return true;
}

bool parse_count_arg(const char *s, uint64_t max, uint64_t &out) { return parse_u64(s, max, out); }

} // namespace
} // namespace pfsyncgen

int main(int argc, char **argv) {
    using namespace pfsyncgen;
    enum {
        OPT_RANDOM = 256,
        OPT_SEED,
        OPT_PER_MSG,
        OPT_MIX,
        OPT_INSIDE,
        OPT_OUTSIDE,
        OPT_V6,
        OPT_BIG,
        OPT_TOTALS,
        OPT_PACKETS_OUT,
        OPT_PACKETS_PER_CONN,
        OPT_LINK,
        OPT_VLAN,
        OPT_NOISE,
        OPT_NAT,
        OPT_VERSION,
        OPT_MTU,
    };
    static const option longopts[] = {
        {"random", required_argument, nullptr, OPT_RANDOM},
        {"seed", required_argument, nullptr, OPT_SEED},
        {"per-msg", required_argument, nullptr, OPT_PER_MSG},
        {"mtu", required_argument, nullptr, OPT_MTU},
        {"mix", required_argument, nullptr, OPT_MIX},
        {"inside", required_argument, nullptr, OPT_INSIDE},
        {"outside", required_argument, nullptr, OPT_OUTSIDE},
        {"v6", required_argument, nullptr, OPT_V6},
        {"big", required_argument, nullptr, OPT_BIG},
        {"totals", no_argument, nullptr, OPT_TOTALS},
        {"packets-out", required_argument, nullptr, OPT_PACKETS_OUT},
        {"packets-per-conn", required_argument, nullptr, OPT_PACKETS_PER_CONN},
        {"link", required_argument, nullptr, OPT_LINK},
        {"vlan", required_argument, nullptr, OPT_VLAN},
        {"noise", required_argument, nullptr, OPT_NOISE},
        {"nat", required_argument, nullptr, OPT_NAT},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    std::string output;
    bool have_output = false, quiet = false, totals = false, random = false;
    bool have_link = false, have_noise = false, have_nat = false, have_per_msg = false;
    bool have_mtu = false;
    const char *per_msg_arg = nullptr;
    uint64_t mtu = DEFAULT_MTU;
    RandomOptions ro;
    auto bad = [](const char *opt, const char *arg) {
        std::fprintf(stderr, "pfsyncgen: bad value for %s: '%s'\n", opt, arg);
        usage_error();
    };
    int ch;
    while ((ch = getopt_long(argc, argv, "+ho:q", longopts, nullptr)) != -1) {
        switch (ch) {
        case 'h':
            std::fputs(USAGE, stdout);
            return 0;
        case OPT_VERSION:
            std::printf("pfsyncgen %s\npfsync version: %u\nlinks (--link): %s\n", TALLYD_VERSION,
                        unsigned{PFSYNC_VERSION}, link_names().c_str());
            return 0;
        case 'o':
            output = optarg;
            have_output = true;
            break;
        case 'q':
            quiet = true;
            break;
        case OPT_RANDOM:
            random = true;
            if (!parse_count_arg(optarg, UINT64_MAX, ro.states)) bad("--random", optarg);
            break;
        case OPT_SEED:
            if (!parse_count_arg(optarg, UINT64_MAX, ro.seed)) bad("--seed", optarg);
            break;
        case OPT_PER_MSG: {
            std::string_view s(optarg);
            auto dash = s.find('-');
            uint64_t a = 0, b = 0;
            if (dash == std::string_view::npos) {
                if (!parse_u64(s, 255, a)) bad("--per-msg", optarg);
                b = a;
            } else if (!parse_u64(s.substr(0, dash), 255, a) ||
                       !parse_u64(s.substr(dash + 1), 255, b)) {
                bad("--per-msg", optarg);
            }
            if (a < 1 || a > b) bad("--per-msg", optarg);
            ro.per_msg_min = static_cast<unsigned>(a);
            ro.per_msg_max = static_cast<unsigned>(b);
            have_per_msg = true;
            per_msg_arg = optarg;
            break;
        }
        case OPT_MTU:
            if (!parse_count_arg(optarg, 65535, mtu) || mtu < MIN_MTU) bad("--mtu", optarg);
            have_mtu = true;
            break;
        case OPT_MIX:
            if (std::strcmp(optarg, "high") == 0)
                ro.zipf = false;
            else if (std::strcmp(optarg, "zipf") == 0)
                ro.zipf = true;
            else
                bad("--mix", optarg);
            break;
        case OPT_INSIDE:
            if (!parse_count_arg(optarg, 1U << 24, ro.inside) || ro.inside == 0)
                bad("--inside", optarg);
            break;
        case OPT_OUTSIDE:
            if (!parse_count_arg(optarg, 1U << 24, ro.outside) || ro.outside == 0)
                bad("--outside", optarg);
            break;
        case OPT_V6:
            if (!parse_fraction(optarg, ro.v6)) bad("--v6", optarg);
            break;
        case OPT_BIG:
            if (!parse_fraction(optarg, ro.big)) bad("--big", optarg);
            break;
        case OPT_TOTALS:
            totals = true;
            break;
        case OPT_PACKETS_OUT:
            ro.packets_out = optarg;
            break;
        case OPT_PACKETS_PER_CONN: {
            uint64_t k;
            if (!parse_count_arg(optarg, 1000, k) || k == 0) bad("--packets-per-conn", optarg);
            ro.packets_per_conn = static_cast<unsigned>(k);
            break;
        }
        case OPT_LINK:
            if (!link_parse(optarg, ro.link.kind)) bad("--link", optarg);
            have_link = true;
            break;
        case OPT_VLAN: {
            // ID[,ID]: the outer tag first
            std::string_view s(optarg);
            ro.link.vlans.clear();
            for (;;) {
                auto comma = s.find(',');
                uint16_t id;
                if (!parse_uint(s.substr(0, comma), 4095, id) || ro.link.vlans.size() == 2)
                    bad("--vlan", optarg);
                ro.link.vlans.push_back(id);
                if (comma == std::string_view::npos) break;
                s = s.substr(comma + 1);
            }
            break;
        }
        case OPT_NOISE:
            // 1 would be a capture of nothing but noise, which never ends
            if (!parse_fraction(optarg, ro.noise) || ro.noise >= 1.0) bad("--noise", optarg);
            have_noise = true;
            break;
        case OPT_NAT:
            if (!parse_fraction(optarg, ro.nat)) bad("--nat", optarg);
            have_nat = true;
            break;
        default:
            usage_error();
        }
    }
    if (!ro.link.vlans.empty()) {
        if (have_link && ro.link.kind != Link::vlan) {
            std::fprintf(stderr, "pfsyncgen: --vlan needs --link vlan\n");
            usage_error();
        }
        ro.link.kind = Link::vlan;
    } else if (ro.link.kind == Link::vlan) {
        ro.link.vlans.push_back(DEFAULT_VLAN);
    }
    int rest = argc - optind;
    if (rest > 1 || (random && rest > 0)) usage_error();
    for (auto [given, opt] : {std::pair{!ro.packets_out.empty(), "--packets-out"},
                              std::pair{have_noise, "--noise"}, std::pair{have_nat, "--nat"}})
        if (!random && given) {
            std::fprintf(stderr, "pfsyncgen: %s needs --random\n", opt);
            usage_error();
        }
    if (have_mtu && !random) {
        std::fprintf(stderr, "pfsyncgen: --mtu needs --random\n");
        usage_error();
    }
    for (auto [given, opt] : {std::pair{have_noise, "--noise"}, std::pair{have_mtu, "--mtu"}})
        if (given && ro.link.kind == Link::pfsync) {
            std::fprintf(stderr, "pfsyncgen: %s needs --link other than pfsync\n", opt);
            usage_error();
        }
    if (random && ro.link.kind != Link::pfsync) {
        // A message that does not fit the link's MTU would be refused by whatever sends the
        // capture onto a link (tcpreplay: "Message too long"), and its states seen as lost.
        const unsigned fit = states_within(static_cast<unsigned>(mtu));
        if (!have_per_msg) {
            ro.per_msg_max = std::min(ro.per_msg_max, fit);
        } else if (ro.per_msg_max > fit) {
            std::fprintf(stderr,
                         "pfsyncgen: --per-msg %s: a message of %u states does not fit a "
                         "%" PRIu64 "-byte link; at most %u fit (--mtu for a larger link)\n",
                         per_msg_arg, ro.per_msg_max, mtu, fit);
            return 1;
        }
    }
    if (!have_output || output == "-") {
        if (!have_output && isatty(STDOUT_FILENO)) {
            std::fprintf(stderr, "pfsyncgen: standard output is a terminal; use -o FILE\n");
            return 1;
        }
        output = "-";
    }
    Capture out;
    out.path = output;
    // Totals go to standard output, unless the capture does.
    FILE *totals_out = output == "-" ? stderr : stdout;
    if (!random)
        return run_description(rest == 1 ? argv[optind] : nullptr, ro.link, out, totals,
                               totals_out);

    if (!capture_open(out, output, link_dlt(ro.link.kind))) return 1;
    Totals t;
    uint64_t messages = 0;
    if (!generate_random(ro, out, t, messages)) {
        capture_abandon(out);
        return 1;
    }
    if (!capture_close(out)) return 1;
    if (!quiet)
        std::fprintf(stderr,
                     "pfsyncgen: %" PRIu64 " states (%" PRIu64 " IPv4, %" PRIu64
                     " IPv6) in %" PRIu64 " messages, seed %" PRIu64 ", to %s\n",
                     t.states, t.states_inet, t.states_inet6, messages, ro.seed,
                     output == "-" ? "standard output" : output.c_str());
    if (totals) totals_print(t, totals_out);
    return 0;
}
