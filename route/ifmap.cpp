// SPDX-License-Identifier: BSD-2-Clause
// The interface map: "PREFIX INDEX" lines read once, turned into sorted disjoint ranges.
//
// Prefixes are nested or disjoint, so the longest prefix over each address is constant between
// the starts and ends of the prefixes: one sweep over the prefixes sorted by start (the shorter
// first) cuts a family's space into ranges, each with one answer. A lookup is then a binary
// search among the ranges of the address's top 16 bits, a few at most for maps of any size,
// without the cost of a table walk or a hash of the address.
#include "ifmap.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <sys/stat.h>

namespace {

using u128 = unsigned __int128;

template <typename K> constexpr unsigned KEY_BITS = sizeof(K) * CHAR_BIT;

constexpr size_t MAX_FILE = size_t{64} << 20; // a map of 10^6 lines is about 25 MB
constexpr unsigned MAX_INDEX = 65535;         // the width of the records' index fields
constexpr size_t MAX_QUOTE = 48;

template <typename K> struct Prefix {
    K start;
    unsigned len;
    int32_t index;
    size_t line;
};

template <typename K> K mask_of(unsigned len) {
    return len == 0 ? K{0} : static_cast<K>(~K{0} << (KEY_BITS<K> - len));
}

template <typename K> K last_of(const Prefix<K> &p) {
    return static_cast<K>(p.start | static_cast<K>(~mask_of<K>(p.len)));
}

// Text from the file as it may be shown on a terminal: control bytes as '?', long text cut.
std::string quoted(std::string_view s) {
    std::string out = "'";
    for (size_t i = 0; i < s.size() && i < MAX_QUOTE; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    if (s.size() > MAX_QUOTE) out += "...";
    return out + "'";
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most digits digits, no sign, no blank; false when it is not one.
bool read_decimal(std::string_view s, size_t digits, unsigned &out) {
    if (!all_digits(s) || s.size() > digits) return false;
    out = 0;
    for (char c : s)
        out = out * 10 + static_cast<unsigned>(c - '0');
    return true;
}

// Dotted decimal, 1 to 4 octets (the missing ones are 0), no leading zeros: those read as
// octal in some tools and as decimal in others.
bool read_v4(std::string_view s, unsigned &octets, uint32_t &key) {
    key = 0;
    octets = 0;
    size_t pos = 0;
    for (;;) {
        const size_t dot = std::min(s.find('.', pos), s.size());
        const std::string_view part = s.substr(pos, dot - pos);
        unsigned v;
        if (!read_decimal(part, 3, v) || v > 255 || (part.size() > 1 && part[0] == '0') ||
            octets == 4)
            return false;
        key |= v << (24 - 8 * octets);
        octets++;
        if (dot == s.size()) return true;
        pos = dot + 1;
    }
}

template <typename K> std::string text_of(K start, unsigned len) {
    char buf[INET6_ADDRSTRLEN];
    if constexpr (sizeof(K) == 4) {
        const uint32_t be = htobe32(start);
        inet_ntop(AF_INET, &be, buf, sizeof buf);
    } else {
        uint8_t a[16];
        const uint64_t hi = htobe64(static_cast<uint64_t>(start >> 64));
        const uint64_t lo = htobe64(static_cast<uint64_t>(start));
        std::memcpy(a, &hi, 8);
        std::memcpy(a + 8, &lo, 8);
        inet_ntop(AF_INET6, a, buf, sizeof buf);
    }
    return std::string(buf) + "/" + std::to_string(len);
}

struct Parsed {
    std::vector<Prefix<uint32_t>> v4;
    std::vector<Prefix<u128>> v6;
};

// One line's fields into out; the reason when they do not make an entry.
std::string take_line(std::string_view line, size_t line_no, Parsed &out) {
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
    constexpr const char *blanks = " \t\r\v\f";
    std::string_view f[3];
    size_t n = 0;
    for (size_t pos = line.find_first_not_of(blanks); pos != std::string_view::npos && n < 3;
         pos = line.find_first_not_of(blanks, pos)) {
        const size_t end = std::min(line.find_first_of(blanks, pos), line.size());
        f[n++] = line.substr(pos, end - pos);
        pos = end;
    }
    if (n == 0) return {};
    if (n == 1) return "missing interface index after " + quoted(f[0]);
    if (n == 3) return "unexpected " + quoted(f[2]) + " after the interface index";

    const size_t slash = f[0].find('/');
    const bool has_len = slash != std::string_view::npos;
    const std::string_view addr = f[0].substr(0, slash);
    const std::string_view len_text = has_len ? f[0].substr(slash + 1) : std::string_view{};
    const bool v6 = addr.find(':') != std::string_view::npos;
    const unsigned bits = v6 ? 128 : 32;
    u128 key6 = 0;
    uint32_t key4 = 0;
    if (v6) {
        uint8_t a[16];
        // Only what an address is written with: a NUL would end the text inet_pton sees.
        if (addr.size() >= INET6_ADDRSTRLEN ||
            addr.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos ||
            inet_pton(AF_INET6, std::string(addr).c_str(), a) != 1)
            return "invalid address " + quoted(addr);
        uint64_t hi, lo;
        std::memcpy(&hi, a, 8);
        std::memcpy(&lo, a + 8, 8);
        key6 = (static_cast<u128>(be64toh(hi)) << 64) | be64toh(lo);
    } else {
        unsigned octets;
        if (!read_v4(addr, octets, key4) || (!has_len && octets != 4))
            return "invalid address " + quoted(addr);
    }
    unsigned len = bits;
    if (has_len && (!read_decimal(len_text, 3, len) || len > bits))
        return "invalid prefix length " + quoted(len_text);
    unsigned index;
    if (!read_decimal(f[1], 5, index) || index > MAX_INDEX)
        return "invalid interface index " + quoted(f[1]) + " (0 to 65535)";

    if (v6) {
        const u128 net = key6 & mask_of<u128>(len);
        if (net != key6)
            return "host bits set in " + quoted(f[0]) + " (the network is " + text_of(net, len) +
                   ")";
        out.v6.push_back({net, len, static_cast<int32_t>(index), line_no});
    } else {
        const uint32_t net = key4 & mask_of<uint32_t>(len);
        if (net != key4)
            return "host bits set in " + quoted(f[0]) + " (the network is " + text_of(net, len) +
                   ")";
        out.v4.push_back({net, len, static_cast<int32_t>(index), line_no});
    }
    return {};
}

template <typename K> bool before(const Prefix<K> &a, const Prefix<K> &b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.len != b.len) return a.len < b.len;
    return a.line < b.line;
}

// Sorts ps; the first line (by number) that repeats an earlier line's prefix, if any.
template <typename K>
const Prefix<K> *sort_and_find_duplicate(std::vector<Prefix<K>> &ps, size_t &first_line) {
    std::sort(ps.begin(), ps.end(), before<K>);
    const Prefix<K> *dup = nullptr;
    for (size_t i = 1; i < ps.size(); i++) {
        const Prefix<K> &a = ps[i - 1], &b = ps[i];
        if (a.start == b.start && a.len == b.len && (dup == nullptr || b.line < dup->line)) {
            // Equal prefixes sort by line: a is the earliest of them only if it starts the run.
            size_t k = i - 1;
            while (k > 0 && ps[k - 1].start == b.start && ps[k - 1].len == b.len)
                k--;
            dup = &b;
            first_line = ps[k].line;
        }
    }
    return dup;
}

template <typename K> void build(const std::vector<Prefix<K>> &ps, InterfaceMap::Ranges<K> &out) {
    out.start.clear();
    out.index.clear();
    auto emit = [&](K s, int32_t v) {
        if (!out.start.empty() && out.start.back() == s) {
            // An empty range: the new answer starts at the same address.
            out.index.back() = v;
            if (out.start.size() >= 2 && out.index[out.index.size() - 2] == v) {
                out.start.pop_back();
                out.index.pop_back();
            }
            return;
        }
        if (!out.index.empty() && out.index.back() == v) return;
        out.start.push_back(s);
        out.index.push_back(v);
    };
    struct Open {
        K last;
        int32_t index;
    };
    std::vector<Open> open; // the prefixes over the sweep's position, outermost first
    // Closes the innermost open prefix: the next one out answers after it. false once the
    // prefix ends the space (every one still open does too).
    auto close = [&]() {
        const Open o = open.back();
        open.pop_back();
        if (o.last == static_cast<K>(~K{0})) {
            open.clear();
            return false;
        }
        emit(static_cast<K>(o.last + 1), open.empty() ? -1 : open.back().index);
        return true;
    };
    emit(0, -1);
    for (const Prefix<K> &p : ps) {
        while (!open.empty() && open.back().last < p.start)
            (void)close();
        emit(p.start, p.index);
        open.push_back({last_of(p), p.index});
    }
    while (!open.empty() && close()) {
    }

    if (ps.empty()) {
        // No line of this family: every lookup of it is uncovered, and find() needs no slots.
        out.first.clear();
        return;
    }
    // Range r answers the slots from the first one starting at or above its start up to the
    // next range's: each slot's entry is filled once, a run at a time.
    constexpr unsigned shift = KEY_BITS<K> - 16;
    constexpr K low = static_cast<K>((K{1} << shift) - 1);
    const auto first_slot = [&](K start) {
        return static_cast<size_t>(start >> shift) + ((start & low) != 0 ? 1 : 0);
    };
    out.first.resize(65537);
    for (size_t r = 0; r < out.start.size(); r++) {
        const size_t lo = first_slot(out.start[r]);
        const size_t hi = r + 1 < out.start.size() ? first_slot(out.start[r + 1]) : 65536;
        if (lo < hi)
            std::fill(out.first.begin() + static_cast<std::ptrdiff_t>(lo),
                      out.first.begin() + static_cast<std::ptrdiff_t>(hi),
                      static_cast<uint32_t>(r));
    }
    out.first[65536] = static_cast<uint32_t>(out.start.size() - 1);
}

} // namespace

template <typename K> int InterfaceMap::Ranges<K>::find(K key) const {
    if (first.empty()) return -1; // a map never read, or no line of this family
    const auto t = static_cast<uint32_t>(key >> (KEY_BITS<K> - 16));
    const auto lo = start.begin() + first[t];
    const auto hi = start.begin() + first[t + 1] + 1;
    // The last range of the slot that starts at or below key; the slot's first one always does.
    const auto it = std::upper_bound(lo, hi, key);
    return index[static_cast<size_t>(it - start.begin()) - 1];
}

int InterfaceMap::find(const uint8_t *addr, bool v4) const {
    if (v4) {
        uint32_t w;
        std::memcpy(&w, addr, 4);
        return v4_.find(be32toh(w));
    }
    uint64_t hi, lo;
    std::memcpy(&hi, addr, 8);
    std::memcpy(&lo, addr + 8, 8);
    return v6_.find((static_cast<u128>(be64toh(hi)) << 64) | be64toh(lo));
}

bool InterfaceMap::parse(std::string_view text, std::string_view name, std::string &error) {
    *this = InterfaceMap{};
    Parsed p;
    std::string why;
    size_t why_line = SIZE_MAX;
    size_t line_no = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = std::min(text.find('\n', pos), text.size());
        why = take_line(text.substr(pos, nl - pos), ++line_no, p);
        if (!why.empty()) {
            why_line = line_no;
            break;
        }
        pos = nl + 1;
    }
    // The earliest line that is wrong is told: a prefix given again counts where it is repeated.
    size_t first4 = 0, first6 = 0;
    const Prefix<uint32_t> *d4 = sort_and_find_duplicate(p.v4, first4);
    const Prefix<u128> *d6 = sort_and_find_duplicate(p.v6, first6);
    if (d4 != nullptr && d4->line < why_line && (d6 == nullptr || d4->line < d6->line)) {
        why = "duplicate prefix " + quoted(text_of(d4->start, d4->len)) + " (first on line " +
              std::to_string(first4) + ")";
        why_line = d4->line;
    } else if (d6 != nullptr && d6->line < why_line) {
        why = "duplicate prefix " + quoted(text_of(d6->start, d6->len)) + " (first on line " +
              std::to_string(first6) + ")";
        why_line = d6->line;
    }
    if (!why.empty()) {
        error = std::string(name) + ":" + std::to_string(why_line) + ": " + why;
        return false;
    }
    build(p.v4, v4_);
    build(p.v6, v6_);
    entries_ = p.v4.size() + p.v6.size();
    return true;
}

bool InterfaceMap::load(const char *path, std::string &error) {
    *this = InterfaceMap{};
    FILE *fp = std::fopen(path, "re");
    if (fp == nullptr) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    // Grown in one step for a regular file: a map of 10^5 lines is about 2.5 MB.
    struct stat st {};
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        text.reserve(std::min(static_cast<size_t>(st.st_size), MAX_FILE + 1));
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        if (text.size() + n > MAX_FILE) {
            std::fclose(fp);
            error = std::string(path) + ": larger than 64 MiB";
            return false;
        }
        text.append(buf, n);
    }
    const bool failed = std::ferror(fp) != 0;
    const int err = errno;
    std::fclose(fp);
    if (failed) {
        error = std::string(path) + ": " + std::strerror(err);
        return false;
    }
    return parse(text, path, error);
}
